// Whole-file reads of model files: only regular files are read, never blocking on a FIFO or reading a device for
// ever, and never more than the limit.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "audio/FileContents.h"
#include "tests/audio/SpecialFiles.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using testing::SpecialFile;

// Fixture giving each test its own scratch directory. write() stores the bytes under the one name
// "file" and returns the path that the scratch directory gives back, so
// ReadsUpToTheLimitAndRefusesMore writes to that same name for each of its cases.
class FileContents : public ::testing::Test {
protected:
    fs::path write(const std::string& bytes) { return scratch_.write("file", bytes); }

    // The error a read gives, from a thread of its own so that a read that blocks fails the test instead of
    // holding it.
    static std::optional<fs::filesystem_error> failure(const fs::path& path, std::uint64_t limit = kFileContentsLimit) {
        // The lambda captures the path and the limit by value, so the worker thread holds its own
        // copies of both.
        auto read = std::async(std::launch::async, [=]() -> std::optional<fs::filesystem_error> {
            try {
                // A read that returns normally yields nullopt. Only filesystem_error is caught
                // here; any other exception is stored by std::async and rethrown from read.get()
                // in the test thread.
                readFileContents(path, limit);
            } catch (const fs::filesystem_error& e) {
                return e;
            }
            return std::nullopt;
        });
        // Ten seconds bounds a read that never returns, such as an open of a FIFO that no writer
        // joins.
        if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
            ADD_FAILURE() << "the read of " << path << " does not return";
            // The blocked thread would hold the test's exit; end the process with the failure reported.
            std::quick_exit(1);
        }
        // get() gives the caught error or nullopt, or rethrows an exception the lambda let
        // through.
        return read.get();
    }

    testing::ScratchDirectory scratch_{"file-contents"};
    // Members are initialised in declaration order, so scratch_ must be declared above dir_.
    // Otherwise path() would be called on a directory object that is not yet constructed.
    const fs::path dir_ = scratch_.path();
};

// Runs IsRefusedAtOnceNamingTheFile once for each kind of special file listed in
// INSTANTIATE_TEST_SUITE_P below.
class EntryKind : public FileContents, public ::testing::WithParamInterface<SpecialFile> {};

// The entry is named like an ordinary file, so any refusal must come from the kind of entry, not
// its name. The error must carry the path as path1, the reason that refusalOf gives for that kind,
// and the path inside what().
TEST_P(EntryKind, IsRefusedAtOnceNamingTheFile) {
    const auto path = dir_ / "config.json";
    testing::makeSpecialFile(path, GetParam());
    const auto error = failure(path);
    ASSERT_TRUE(error) << "read";
    EXPECT_EQ(error->path1(), path);
    EXPECT_EQ(error->code().message(), testing::refusalOf(GetParam()));
    EXPECT_NE(std::string(error->what()).find(path.string()), std::string::npos) << error->what();
}

// The instance names come from nameOf, so each failure report names the kind of entry.
INSTANTIATE_TEST_SUITE_P(NotRegular, EntryKind,
                         ::testing::Values(SpecialFile::fifo, SpecialFile::socket, SpecialFile::device),
                         [](const auto& info) { return std::string(testing::nameOf(info.param)); });

// Failures that come from the system itself keep the system's own error code rather than being
// mapped to another one: a missing name, a directory, and a link loop.
TEST_F(FileContents, FailuresOfTheSystemKeepItsOwnReason) {
    fs::create_directory(dir_ / "folder");
    // The link's relative target "loop" resolves next to the link, that is to the link itself, so
    // following it fails with too many symbolic link levels.
    fs::create_symlink("loop", dir_ / "loop");
    const std::pair<fs::path, std::errc> cases[] = {
        {dir_ / "absent", std::errc::no_such_file_or_directory},
        {dir_ / "folder", std::errc::is_a_directory},
        {dir_ / "loop", std::errc::too_many_symbolic_link_levels},
    };
    for (const auto& [path, reason] : cases) {
        const auto error = failure(path);
        ASSERT_TRUE(error) << path;
        EXPECT_EQ(error->code(), std::make_error_code(reason)) << error->what();
        EXPECT_EQ(error->path1(), path);
    }
}

// Each case is a size, a limit, and whether the read succeeds. Both limit boundaries are tested:
// 16 bytes under a limit of 16 are read, while 17 are refused. A limit of 0 still reads an empty
// file. The 200000-byte pair checks the same boundary on a larger read.
TEST_F(FileContents, ReadsUpToTheLimitAndRefusesMore) {
    struct Case {
        std::size_t size;
        std::uint64_t limit;
        bool read;
    };
    const Case cases[] = {{0, 0, true}, {0, 16, true}, {16, 16, true}, {17, 16, false}, {1, 0, false},
                          {200000, 200000, true}, {200001, 200000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        std::string bytes(c.size, '\0');
        // i*7 gives bytes that vary, starting at zero, so the comparison checks the content and
        // not just the length.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
        const auto path = write(bytes);
        if (c.read) {
            // A regular file cannot block, so it is read directly, without the thread used by
            // failure().
            EXPECT_EQ(readFileContents(path, c.limit), bytes);
        } else {
            const auto error = failure(path, c.limit);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code(), std::make_error_code(std::errc::file_too_large));
            EXPECT_NE(std::string(error->what()).find("cannot read more than " + std::to_string(c.limit) + " bytes"),
                      std::string::npos)
                << error->what();
        }
    }
}

// ftruncate extends the file to one byte past kFileContentsLimit without writing those bytes. A
// call without an explicit limit must then refuse the file with file_too_large.
TEST_F(FileContents, TheDefaultLimitHoldsForEveryCaller) {
    const auto path = dir_ / "huge";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kFileContentsLimit + 1)), 0);
    ::close(fd);
    const auto error = failure(path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), std::make_error_code(std::errc::file_too_large));
}

}  // namespace
}  // namespace vesk
