// Every file the shipped worker reads from a model directory, replaced by a FIFO, a socket, a device or a file
// beyond the reader's limit: start-up never waits or grows for it. A recognizer file fails the load naming the
// file, an identifier file leaves the worker without identification, and a version file gives way to the
// directory's name.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "WorkerProcess.h"
#include "audio/FileContents.h"
#include "tests/audio/SpecialFiles.h"
#include "tests/recognizer/ModelDirFixture.h"

using namespace vesk::testing;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

enum class Reader { recognizer, identifier, version };

struct ModelFile {
    const char* path;  // inside the model directory
    const char* name;
    Reader reader;
};

const ModelFile kFiles[] = {
    {"config.json", "Config", Reader::recognizer},
    {"tokenizer.model", "TokenizerModel", Reader::recognizer},
    {"tokenizer_config.json", "TokenizerConfig", Reader::recognizer},
    {"model.safetensors", "Weights", Reader::recognizer},
    {"lid/config.json", "IdentifierConfig", Reader::identifier},
    {"lid/model.safetensors", "IdentifierWeights", Reader::identifier},
    {"vesk-model-version", "Version", Reader::version},
};

// A special entry, or (nothing) a regular file beyond what its reader takes.
using Kind = std::optional<SpecialFile>;

bool isWeightFile(const fs::path& path) { return path.extension() == ".safetensors"; }

// Sparse, so that it costs nothing to make. A weight file's header claims 6 GiB and the file holds them.
void makeOversized(const fs::path& path) {
    const std::uint64_t headerLength = std::uint64_t{6} << 30;
    fs::remove(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) throw std::runtime_error("create " + path.string());
    bool ok = true;
    if (isWeightFile(path)) {
        unsigned char length[8];
        for (int i = 0; i < 8; ++i) length[i] = static_cast<unsigned char>(headerLength >> (8 * i));
        ok = ::write(fd, length, sizeof length) == static_cast<ssize_t>(sizeof length);
    }
    const std::uint64_t size = isWeightFile(path) ? 8 + headerLength : vesk::kFileContentsLimit + 1;
    ok = ok && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("write " + path.string());
}

std::string reasonFor(const fs::path& path, Kind kind) {
    if (kind) return refusalOf(*kind);
    return isWeightFile(path) ? "the header length 6442450944 is beyond the limit of 100000000 bytes" : "File too large";
}

struct Case {
    ModelFile file;
    Kind kind;
};

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const auto& file : kFiles)
        for (const Kind kind : {Kind(SpecialFile::fifo), Kind(SpecialFile::socket), Kind(SpecialFile::device), Kind()})
            all.push_back({file, kind});
    return all;
}

class ModelFileKinds : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() { dirs_ = new ModelDirs("model-file-kinds", {{"tiny", {"--seed", "1", "--lid"}}}); }
    static void TearDownTestSuite() {
        delete dirs_;
        dirs_ = nullptr;
    }

    static ModelDirs* dirs_;
};

ModelDirs* ModelFileKinds::dirs_ = nullptr;

// The worker's first event, with its exit once standard input is closed.
std::pair<json, int> firstEventAndExit(const fs::path& dir) {
    WorkerProcess worker({"--model-dir", dir.string()}, VESK_TRANSCRIBER);
    const auto line = worker.nextLine(std::chrono::seconds(30));
    if (!line) {
        ADD_FAILURE() << "no event from the worker: " << worker.stderrSoFar();
        return {json(), -1};
    }
    worker.closeInput();
    return {json::parse(*line, nullptr, false), worker.waitExit()};
}

TEST_F(ModelFileKinds, TheUntouchedDirectoryLoadsWithIdentification) {
    const auto [event, exit] = firstEventAndExit((*dirs_)["tiny"]);
    EXPECT_EQ(event.value("type", ""), "ready") << event;
    EXPECT_EQ(event.value("lid", false), true) << event;
    EXPECT_EQ(exit, 0);
}

TEST_P(ModelFileKinds, StartUpGoesOnWithoutWaitingForTheFile) {
    const auto& [file, kind] = GetParam();
    const auto dir = dirs_->copy("tiny", std::string("m-") + file.name + (kind ? nameOf(*kind) : "Oversized"));
    const auto path = dir / file.path;
    if (kind) {
        makeSpecialFile(path, *kind);
    } else {
        makeOversized(path);
    }
    const auto [event, exit] = firstEventAndExit(dir);
    switch (file.reader) {
    case Reader::recognizer: {
        EXPECT_EQ(event.value("type", ""), "error") << event;
        EXPECT_EQ(event.value("code", ""), "MODEL_LOAD_FAILED") << event;
        EXPECT_EQ(event.value("fatal", false), true) << event;
        const std::string message = event.value("message", "");
        EXPECT_NE(message.find(path.string()), std::string::npos) << message;
        EXPECT_NE(message.find(reasonFor(path, kind)), std::string::npos) << message;
        EXPECT_EQ(exit, 65);
        break;
    }
    case Reader::identifier:
        EXPECT_EQ(event.value("type", ""), "ready") << event;
        EXPECT_EQ(event.value("lid", true), false) << event;
        EXPECT_EQ(exit, 0);
        break;
    case Reader::version:
        EXPECT_EQ(event.value("type", ""), "ready") << event;
        EXPECT_EQ(event.value("modelVersion", ""), dir.filename().string()) << event;
        EXPECT_EQ(exit, 0);
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryFile, ModelFileKinds, ::testing::ValuesIn(cases()), [](const auto& info) {
    return std::string(info.param.file.name) + (info.param.kind ? nameOf(*info.param.kind) : "Oversized");
});

}  // namespace
