#pragma once

// Model directories for recognizer tests, made by tools/make_model_dir.py. Each test case runs in a process of
// its own under CTest, so a suite's directories are generated once, in one interpreter run, and kept beside the
// test executable under a name derived from the generator's modification time and the options; a finished set
// is moved into place with one rename, so concurrent processes never see a half-written one. Tests that change a
// directory work on a copy in a private scratch folder.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vesk::testing {

class ModelDirs {
public:
    using Jobs = std::vector<std::pair<std::string, std::vector<std::string>>>;

    // Makes (or reuses) every named directory from the generator's command-line options.
    ModelDirs(const std::string& suite, const Jobs& jobs) {
        namespace fs = std::filesystem;
        nlohmann::json jobList = nlohmann::json::array();
        for (const auto& [name, options] : jobs) jobList.push_back({name, options});
        const auto stamp = std::to_string(fs::last_write_time(VESK_MAKE_MODEL_DIR).time_since_epoch().count()) + "-" +
                           std::to_string(std::hash<std::string>{}(jobList.dump()));
        const auto base = fs::read_symlink("/proc/self/exe").parent_path() / "generated-models";
        root_ = base / (suite + "-" + stamp);
        scratch_ = makeScratch();
        if (fs::exists(root_)) return;

        const auto staging = base / (suite + "-" + stamp + ".staging-" + std::to_string(::getpid()));
        fs::create_directories(staging);
        nlohmann::json argvs = nlohmann::json::array();
        for (const auto& [name, options] : jobs) {
            nlohmann::json argv = nlohmann::json::array({(staging / name).string()});
            for (const auto& o : options) argv.push_back(o);
            argvs.push_back(argv);
        }
        const auto jobFile = scratch_ / "jobs.json";
        std::ofstream(jobFile) << argvs.dump();
        const fs::path script = VESK_MAKE_MODEL_DIR;
        const std::string command = std::string("'") + VESK_PYTHON +
                                    "' -c 'import sys, json; sys.path.insert(0, sys.argv[1]); import make_model_dir as m; "
                                    "[m.main(a) for a in json.load(open(sys.argv[2]))]' '" +
                                    script.parent_path().string() + "' '" + jobFile.string() + "'";
        if (std::system(command.c_str()) != 0) throw std::runtime_error("model directory generator failed: " + command);
        std::error_code lostRace;
        fs::rename(staging, root_, lostRace);
        if (lostRace) fs::remove_all(staging);
    }
    ~ModelDirs() {
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
    ModelDirs(const ModelDirs&) = delete;
    ModelDirs& operator=(const ModelDirs&) = delete;

    std::filesystem::path operator[](const std::string& name) const { return root_ / name; }

    // A private, changeable copy of a generated directory.
    std::filesystem::path copy(const std::string& name, const std::string& as) const {
        const auto dir = scratch_ / as;
        std::filesystem::copy((*this)[name], dir, std::filesystem::copy_options::recursive);
        return dir;
    }

private:
    static std::filesystem::path makeScratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vesk-model-dirs-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        return pattern;
    }

    std::filesystem::path root_;
    std::filesystem::path scratch_;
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
