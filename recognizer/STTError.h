/*
 * Defines an exception that carries a kind, the caller's message and a prebuilt description
 * joining the kind's prefix to that message. For example, invalidInput("empty audio") describes
 * itself as "Invalid input: empty audio". The four named constructors only pick the kind.
 */
#pragma once

#include <exception>
#include <string>

namespace vesk {

// The recognizer interface's error type; its description is the case's prefix followed by the message.
class STTError : public std::exception {
public:
    enum class Kind { modelNotInitialized, generationFailed, invalidInput, audioProcessingFailed };

    // description_ is built from message_, which is declared earlier and so already initialised;
    // reordering the fields would read message_ before it exists.
    STTError(Kind kind, std::string message)
        : kind_(kind), message_(std::move(message)), description_(prefix(kind) + message_) {}

    static STTError modelNotInitialized(std::string m) { return {Kind::modelNotInitialized, std::move(m)}; }
    static STTError generationFailed(std::string m) { return {Kind::generationFailed, std::move(m)}; }
    static STTError invalidInput(std::string m) { return {Kind::invalidInput, std::move(m)}; }
    static STTError audioProcessingFailed(std::string m) { return {Kind::audioProcessingFailed, std::move(m)}; }

    Kind kind() const { return kind_; }
    const std::string& message() const { return message_; }
    const std::string& description() const { return description_; }
    // Returns the stored description, so the pointer stays valid as long as the error object
    // lives.
    const char* what() const noexcept override { return description_.c_str(); }

private:
    static std::string prefix(Kind kind) {
        switch (kind) {
            case Kind::modelNotInitialized: return "Model not initialized: ";
            case Kind::generationFailed: return "Generation failed: ";
            case Kind::invalidInput: return "Invalid input: ";
            case Kind::audioProcessingFailed: return "Audio processing failed: ";
        }
        // Reached only for a value outside the four kinds, which then gets no prefix.
        return {};
    }

    Kind kind_;
    std::string message_;
    std::string description_;
};

}  // namespace vesk
