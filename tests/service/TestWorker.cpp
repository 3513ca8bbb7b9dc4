// The worker with deterministic fake models, for the process tests. It runs the same entry routine as the shipped
// executable. Controlled through the model directory:
//   load-error        recognizer loading fails with this file's text
//   delay-ms          each transcription takes this many milliseconds (the warm-up too)
//   text              every transcription answers this text (otherwise "<n> samples in <language>")
//   lid/config.json   {"language": "de", "confidence": 0.9} makes an identifier that always answers so;
//                     {"fail": true} makes its loading fail
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "FakeModels.h"
#include "service/RecognizerLoadError.h"
#include "service/VeskTranscriberMain.h"

namespace {

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    using namespace vesk;
    ModelFactories factories{
        [](const std::filesystem::path& dir) -> std::shared_ptr<SpeechRecognizer> {
            if (!std::filesystem::is_directory(dir)) throw std::runtime_error("no model directory at " + dir.string());
            if (auto error = readFile(dir / "load-error")) throw RecognizerLoadError(*error);
            auto model = std::make_shared<testing::FakeRecognizer>();
            if (auto delay = readFile(dir / "delay-ms")) model->delay = std::chrono::milliseconds(std::stoi(*delay));
            model->text = readFile(dir / "text");
            return model;
        },
        [](const std::filesystem::path& lidDir) -> std::shared_ptr<LanguageIdentifier> {
            const auto config = nlohmann::json::parse(readFile(lidDir / "config.json").value_or(""));
            if (config.value("fail", false)) throw std::runtime_error("identifier failed to load");
            return std::make_shared<testing::FakeIdentifier>(std::vector<testing::FakeIdentifier::Detection>{
                {config.at("language").get<std::string>(), config.at("confidence").get<float>()}});
        },
    };
    VeskTranscriberMain::main(argc, argv, factories);
}
