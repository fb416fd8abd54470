#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "common/FileResult.h"
#include "common/ScopedPtr.h"
#include "common/jsObject.h"

// A small event-driven reader of JSON text: a scanner cuts the text into
// tokens and hands each to a receiver. It is lenient where the control tool
// always was: bare member names, trailing commas and any scalar at the top.

class TokenReceiver {
public:
    TokenReceiver() = default;
    TokenReceiver(const TokenReceiver&) = delete;
    TokenReceiver& operator=(const TokenReceiver&) = delete;
    virtual ~TokenReceiver() = default;

    virtual void onError(const char* message) = 0;
    virtual void onLeftBracket() = 0;
    virtual void onLeftCurly() = 0;
    virtual void onRightBracket() = 0;
    virtual void onRightCurly() = 0;
    virtual void onComma() = 0;
    virtual void onColon() = 0;
    virtual void onNumber(double value) = 0;
    virtual void onString(const std::string& text) = 0;
    virtual void onNull() = 0;
    virtual void onBool(bool value) = 0;
    virtual void onName(const std::string& word) = 0;
};

// Builds one value tree. The parse is not recursive: open containers sit on
// a stack, so nesting is bounded only by memory.
class parserinfo : public TokenReceiver {
public:
    enum State {
        ParseDone = 0,
        ExpectValue = 1,
        AfterArrayValue = 2,
        AfterMemberValue = 3,
        ExpectName = 4,
        ExpectColon = 5,
    };

    parserinfo() = default;
    ~parserinfo() override;

    void onError(const char* message) override;
    void onLeftBracket() override;
    void onLeftCurly() override;
    void onRightBracket() override;
    void onRightCurly() override;
    void onComma() override;
    void onColon() override;
    void onNumber(double value) override;
    void onString(const std::string& text) override;
    void onNull() override;
    void onBool(bool value) override;
    void onName(const std::string& word) override;

    // Places a finished value; the parser owns it from here on.
    void onValue(jsObject* value);

    // The complete value, handed to the caller; null unless the parse is done.
    jsObject* takeResult();

    int state() const { return state_; }

private:
    // An open container: either `array` or `object` is set. `placed` tells
    // whether it already sits in its parent object, which then owns it.
    struct Level {
        jsArray* array;
        jsHash* object;
        bool placed;
    };

    void open(jsArray* array, jsHash* object);
    void releaseOpenContainers();

    int state_ = ExpectValue;
    jsObject* result_ = nullptr;
    std::vector<Level> stack_;
    std::string pendingName_;
};

// Collects a run of objects written one after another into an array that the
// caller owns.
class sequencer : public TokenReceiver {
public:
    explicit sequencer(jsArray* results);

    void onError(const char* message) override;
    void onLeftBracket() override;
    void onLeftCurly() override;
    void onRightBracket() override;
    void onRightCurly() override;
    void onComma() override;
    void onColon() override;
    void onNumber(double value) override;
    void onString(const std::string& text) override;
    void onNull() override;
    void onBool(bool value) override;
    void onName(const std::string& word) override;

private:
    jsArray* results_;
    ScopedPtr<parserinfo> current_;
};

// Writes each token followed by a blank, with no line end.
class TokenPrinter : public TokenReceiver {
public:
    explicit TokenPrinter(std::ostream& out = std::cout) : out_(out) {}

    void onError(const char* message) override;
    void onLeftBracket() override;
    void onLeftCurly() override;
    void onRightBracket() override;
    void onRightCurly() override;
    void onComma() override;
    void onColon() override;
    void onNumber(double value) override;
    void onString(const std::string& text) override;
    void onNull() override;
    void onBool(bool value) override;
    void onName(const std::string& word) override;

private:
    std::ostream& out_;
};

// Calls the receiver once per token. A negative length means the text is
// NUL-terminated. False, with no call, for a null or empty text.
bool scanJsonTokens(TokenReceiver& receiver, const char* text, long length);

// The value the text holds, owned by the caller; null when there is none.
jsObject* parseJsonText(const char* text, long length);

// The objects written back to back in the text, in an array the caller owns
// (possibly empty); null for a null or empty text.
jsArray* parseJsonSequence(const char* text, long length);

void printJsonTokens(const char* text, long length, std::ostream& out = std::cout);

// The JSON request form: "method" is the first two words, every later word
// name=value (or a bare flag) a member, "command_args" all the words.
FileResult buildRequestFromArgs(FileResult& status, ScopedJson& holder, int wordCount, const char* const* words);

// The object given as "json <object text>"; the holder stays empty for any
// other words or text that is not an object.
void readJsonRequest(ScopedJson& holder, int wordCount, const char* const* words);
