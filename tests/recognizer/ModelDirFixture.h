#pragma once

// Model directories for recognizer tests, made at run time by tools/make_model_dir.py in a temporary folder
// that lives as long as the object.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::testing {

class ModelDirs {
public:
    ModelDirs() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-model-dirs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
    }
    ~ModelDirs() {
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    ModelDirs(const ModelDirs&) = delete;
    ModelDirs& operator=(const ModelDirs&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path operator[](const std::string& name) const { return root_ / name; }

    // Makes every named directory with the generator's command-line options, in one interpreter run.
    void make(const std::vector<std::pair<std::string, std::vector<std::string>>>& dirs) const {
        nlohmann::json jobs = nlohmann::json::array();
        for (const auto& [name, options] : dirs) {
            nlohmann::json argv = nlohmann::json::array({(root_ / name).string()});
            for (const auto& o : options) argv.push_back(o);
            jobs.push_back(argv);
        }
        const auto jobFile = root_ / ("jobs-" + std::to_string(counter_++) + ".json");
        std::ofstream(jobFile) << jobs.dump();
        const std::filesystem::path script = VESK_MAKE_MODEL_DIR;
        const std::string command = std::string("'") + VESK_PYTHON +
                                    "' -c 'import sys, json; sys.path.insert(0, sys.argv[1]); import make_model_dir as m; "
                                    "[m.main(a) for a in json.load(open(sys.argv[2]))]' '" +
                                    script.parent_path().string() + "' '" + jobFile.string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("model directory generator failed: " + command);
    }

private:
    std::filesystem::path root_;
    mutable int counter_ = 0;
};

struct ProcessResult {
    int exitCode = -1;
    std::string standardOutput;
};

// Runs a command with no standard input and standard error discarded.
inline ProcessResult runProcess(const std::string& command) {
    ProcessResult result;
    std::FILE* pipe = popen((command + " < /dev/null 2> /dev/null").c_str(), "r");
    if (pipe == nullptr) return result;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.standardOutput.append(buffer, n);
    int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

}  // namespace vesk::testing
