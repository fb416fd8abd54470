/*
 * Reads JSON-like text in two layers. scanJsonTokens splits the text into tokens and hands each
 * one to a TokenReceiver. parserinfo is a state machine that builds one jsObject tree, using a
 * stack of open containers and a pending member name. sequencer feeds tokens to a fresh parserinfo
 * each time one finishes and collects every completed top-level object into an array, while
 * TokenPrinter only echoes the tokens. The scanner is lenient: bare words act as member names, a
 * number runs until a delimiter, and an unknown byte is reported and skipped. buildRequestFromArgs
 * and readJsonRequest turn command-line words into a request hash.
 */
#include "peeradm/JsonTextParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/StringUtils.h"
#include "peeradm/InputParamBase.h"

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool isLetter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool endsNumber(char c)
{
    // Only these bytes end a number, so "12abc" is a single token that strtod reads as 12.
    return c == ',' || c == '}' || c == ']' || isBlank(c);
}

std::string unescape(const char* text, long length)
{
    std::string out;
    out.reserve(static_cast<size_t>(length));
    for (long i = 0; i < length; ++i) {
        const char c = text[i];
        // A backslash that is the last byte of the string is kept as it is.
        if (c != '\\' || i + 1 >= length) {
            out += c;
            continue;
        }
        // The pre-increment consumes the escaped byte, so the loop continues after it.
        const char escaped = text[++i];
        switch (escaped) {
        case '"':
        case '\'':
        case '/':
        case '\\':
            out += escaped;
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        // Unicode escapes are not decoded: "\u0041" reads as "?0041".
        default:
            out += '?';
            break;
        }
    }
    return out;
}

// strtod on a bounded copy, so the conversion never looks past the token.
double numberValue(const char* text, long length)
{
    // The token is followed by a delimiter rather than a NUL in the source text, so it is copied
    // to get a terminated string.
    const std::string token(text, static_cast<size_t>(length));
    return std::strtod(token.c_str(), nullptr);
}

} // namespace

bool scanJsonTokens(TokenReceiver& receiver, const char* text, long length)
{
    if (!text)
        return false;
    // A negative length means the text is NUL-terminated and is measured here.
    if (length < 0)
        length = static_cast<long>(std::strlen(text));
    // Empty text is a failure. Text made only of blanks scans successfully but gives a receiver no
    // tokens.
    if (length == 0)
        return false;

    long p = 0;
    while (p < length) {
        const char c = text[p];
        if (isBlank(c)) {
            ++p;
        } else if (c == '[') {
            receiver.onLeftBracket();
            ++p;
        } else if (c == '{') {
            receiver.onLeftCurly();
            ++p;
        } else if (c == ']') {
            receiver.onRightBracket();
            ++p;
        } else if (c == '}') {
            receiver.onRightCurly();
            ++p;
        } else if (c == ',') {
            receiver.onComma();
            ++p;
        } else if (c == ':') {
            receiver.onColon();
            ++p;
        } else if (c == '"') {
            // A backslash makes the loop skip the next byte, so \" does not end the string. A
            // backslash in the last byte can push q one past length, which the check below also
            // catches.
            long q = p + 1;
            while (q < length && text[q] != '"')
                q += text[q] == '\\' ? 2 : 1;
            // Tokens delivered before the unterminated string stand, and the scan still returns
            // true.
            if (q >= length)
                break; // unterminated string: the text ends here
            receiver.onString(unescape(text + p + 1, q - p - 1));
            p = q + 1;
        } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
            long q = p;
            while (q < length && !endsNumber(text[q]))
                ++q;
            receiver.onNumber(numberValue(text + p, q - p));
            p = q;
        } else if (isLetter(c)) {
            long q = p;
            // Digits end a word, so "abc1" arrives as the name "abc" followed by the number 1.
            while (q < length && (isLetter(text[q]) || text[q] == '.' || text[q] == '_'))
                ++q;
            const std::string word(text + p, static_cast<size_t>(q - p));
            if (word == "null")
                receiver.onNull();
            else if (word == "true")
                receiver.onBool(true);
            else if (word == "false")
                receiver.onBool(false);
            else
                receiver.onName(word);
            p = q;
        } else {
            // Scanning continues after an error; each receiver decides what later tokens mean.
            receiver.onError("scanner error");
            ++p;
        }
    }
    return true;
}

parserinfo::~parserinfo()
{
    // Releases a result that takeResult never handed out, along with any containers still open.
    jsObject::release(result_);
    releaseOpenContainers();
}

void parserinfo::releaseOpenContainers()
{
    // A placed container belongs to its parent object and goes with it.
    for (const Level& level : stack_) {
        if (level.placed)
            continue;
        if (level.array)
            jsObject::release(level.array);
        else
            jsObject::release(level.object);
    }
    stack_.clear();
}

void parserinfo::onError(const char*)
{
    // After an error the parser stays in ParseDone with a null result, so every later token fails
    // and takeResult returns null.
    state_ = ParseDone;
    jsObject::release(result_);
    result_ = nullptr;
    releaseOpenContainers();
    pendingName_.clear();
}

void parserinfo::open(jsArray* array, jsHash* object)
{
    // A container opened under a pending name is put into its parent object straight away, and the
    // object then owns it. Containers in arrays wait until they close.
    jsObject* container = array ? static_cast<jsObject*>(array) : object;
    bool placed = false;
    // An empty pending name leaves the container unplaced; when it closes, onValue drops it.
    if (!pendingName_.empty() && !stack_.empty() && stack_.back().object) {
        stack_.back().object->set(pendingName_.c_str(), container);
        pendingName_.clear();
        placed = true;
    }
    stack_.push_back({array, object, placed});
}

void parserinfo::onLeftBracket()
{
    if (state_ != ExpectValue) {
        onError("onLeftBracket: wrong state");
        return;
    }
    open(jsObject::makeArray(), nullptr);
}

void parserinfo::onLeftCurly()
{
    if (state_ != ExpectValue) {
        onError("onLeftCurly: wrong state");
        return;
    }
    open(nullptr, jsObject::makeHash());
    // Opening an array leaves the state at ExpectValue, which is what its first element needs.
    state_ = ExpectName;
}

void parserinfo::onRightBracket()
{
    if (stack_.empty() || !stack_.back().array) {
        onError("onRightBracket: no open array");
        return;
    }
    // The level is copied because pop_back would invalidate a reference to it.
    const Level level = stack_.back();
    stack_.pop_back();
    state_ = ExpectValue;
    // Trace of {"a":[1]}: the '[' is placed under "a" and the 1 is appended. The ']' only moves
    // the state to AfterMemberValue. The '}' finds the object unplaced and sends it through
    // onValue, which makes it the result.
    if (level.placed)
        state_ = AfterMemberValue;
    else
        onValue(level.array);
}

void parserinfo::onRightCurly()
{
    if (stack_.empty() || !stack_.back().object) {
        onError("onRightCurly: no open object");
        return;
    }
    // A member name without its value: closing here would leave the name to
    // be used for some later value.
    if (state_ == ExpectColon || state_ == ExpectValue) {
        onError("onRightCurly: member without value");
        return;
    }
    const Level level = stack_.back();
    stack_.pop_back();
    state_ = ExpectValue;
    if (level.placed)
        state_ = AfterMemberValue;
    else
        onValue(level.object);
}

void parserinfo::onComma()
{
    // A comma only makes way for another element, so a trailing comma as in "[1,]" or {"a":1,} is
    // still accepted.
    if (state_ == AfterArrayValue)
        state_ = ExpectValue;
    else if (state_ == AfterMemberValue)
        state_ = ExpectName;
    else
        onError("onComma: wrong state");
}

void parserinfo::onColon()
{
    if (state_ == ExpectColon)
        state_ = ExpectValue;
    else
        onError("onColon: wrong state");
}

void parserinfo::onNumber(double value)
{
    onValue(jsObject::makeNumber(value));
}

void parserinfo::onNull()
{
    onValue(jsObject::makeNull());
}

void parserinfo::onBool(bool value)
{
    onValue(jsObject::makeBool(value));
}

void parserinfo::onString(const std::string& text)
{
    if (state_ == ExpectName) {
        // An object keeps C-string names: this one would read as empty, and
        // the object would refuse (and free) the value placed under it.
        if (!text.empty() && text[0] == '\0') {
            onError("onString: member name starts with NUL");
            return;
        }
        // In ExpectName a string is a member name; in every other state it goes to onValue, which
        // checks the state.
        pendingName_ = text;
        state_ = ExpectColon;
        return;
    }
    onValue(jsObject::makeString(text));
}

void parserinfo::onName(const std::string& word)
{
    if (state_ != ExpectName) {
        onError("onName, wrong state");
        return;
    }
    // Bare words are accepted only as member names; a bare word where a value is expected is an
    // error.
    pendingName_ = word;
    state_ = ExpectColon;
}

void parserinfo::onValue(jsObject* value)
{
    if (state_ != ExpectValue) {
        jsObject::release(value);
        onError("onValue: wrong state");
        return;
    }
    // A value with no open container completes the parse; any value after it fails because the
    // state is then ParseDone.
    if (stack_.empty()) {
        result_ = value;
        state_ = ParseDone;
        return;
    }
    Level& top = stack_.back();
    if (top.array) {
        top.array->append(value);
        state_ = AfterArrayValue;
    } else if (top.object) {
        if (!pendingName_.empty()) {
            top.object->set(pendingName_.c_str(), value);
            pendingName_.clear();
            state_ = AfterMemberValue;
        } else if (jsObject::isArray(value) || jsObject::isHash(value)) {
            // A container under an empty name has nowhere to go: dropped.
            jsObject::release(value);
            state_ = AfterMemberValue;
        } else {
            // A scalar under an empty name, as in {"":1}, is an error, whereas {"":[1]} only drops
            // the array.
            jsObject::release(value);
            onError("onValue: no available name for field");
        }
    } else {
        jsObject::release(value);
        onError("onValue: internal error");
    }
}

jsObject* parserinfo::takeResult()
{
    // The result is handed out once and only after a completed parse; the parser then holds
    // nothing to release.
    if (state_ != ParseDone)
        return nullptr;
    jsObject* result = result_;
    result_ = nullptr;
    return result;
}

// The sequencer owns its current parserinfo but not the results array, which belongs to the
// caller.
sequencer::sequencer(jsArray* results) : results_(results), current_(new parserinfo) {}

void sequencer::onError(const char* message)
{
    current_.get()->onError(message);
}
void sequencer::onLeftBracket()
{
    current_.get()->onLeftBracket();
}
void sequencer::onLeftCurly()
{
    current_.get()->onLeftCurly();
}
void sequencer::onRightBracket()
{
    current_.get()->onRightBracket();
}
void sequencer::onComma()
{
    current_.get()->onComma();
}
void sequencer::onColon()
{
    current_.get()->onColon();
}
void sequencer::onNumber(double value)
{
    current_.get()->onNumber(value);
}
void sequencer::onString(const std::string& text)
{
    current_.get()->onString(text);
}
void sequencer::onNull()
{
    current_.get()->onNull();
}
void sequencer::onBool(bool value)
{
    current_.get()->onBool(value);
}
void sequencer::onName(const std::string& word)
{
    current_.get()->onName(word);
}

void sequencer::onRightCurly()
{
    current_.get()->onRightCurly();
    // Only a closing curly brace checks for a finished value. For {"a":1}{"b":2}, each '}' that
    // ends a top-level object moves that object to results and starts a fresh parser.
    if (jsObject* object = current_.get()->takeResult()) {
        results_->append(object);
        current_.reset(new parserinfo);
    }
}

void TokenPrinter::onError(const char* message)
{
    out_ << "error: " << message << ' ';
}
void TokenPrinter::onLeftBracket()
{
    out_ << "[ ";
}
void TokenPrinter::onLeftCurly()
{
    out_ << "{ ";
}
void TokenPrinter::onRightBracket()
{
    out_ << "] ";
}
void TokenPrinter::onRightCurly()
{
    out_ << "} ";
}
void TokenPrinter::onComma()
{
    out_ << ", ";
}
void TokenPrinter::onColon()
{
    out_ << ": ";
}
void TokenPrinter::onNull()
{
    out_ << "null ";
}
void TokenPrinter::onBool(bool value)
{
    out_ << (value ? "true " : "false ");
}
void TokenPrinter::onName(const std::string& word)
{
    out_ << word << ' ';
}
void TokenPrinter::onString(const std::string& text)
{
    out_ << '"' << text << "\" ";
}

void TokenPrinter::onNumber(double value)
{
    char buffer[400];
    // 400 bytes hold the widest %f form of a double: about 309 integer digits plus six decimals.
    std::snprintf(buffer, sizeof buffer, "%f", value);
    out_ << buffer << ' ';
}

jsObject* parseJsonText(const char* text, long length)
{
    parserinfo parser;
    if (!scanJsonTokens(parser, text, length))
        return nullptr;
    // Returns null when the scan fails, when any error occurred, or when the text ends before one
    // value is complete.
    return parser.takeResult();
}

jsArray* parseJsonSequence(const char* text, long length)
{
    jsArray* results = jsObject::makeArray();
    // The scope destroys the sequencer before returning, which releases any object left half-built
    // at the end of the text.
    bool scanned;
    {
        sequencer reader(results);
        scanned = scanJsonTokens(reader, text, length);
    }
    // The array is returned even when it collected nothing; only a failed scan (null or empty
    // text) gives null.
    if (!scanned) {
        jsObject::release(results);
        return nullptr;
    }
    return results;
}

void printJsonTokens(const char* text, long length, std::ostream& out)
{
    TokenPrinter printer(out);
    scanJsonTokens(printer, text, length);
}

FileResult buildRequestFromArgs(FileResult& status, ScopedJson& holder, int wordCount, const char* const* words)
{
    // Two words are the minimum because the method is made of the first two words.
    if (wordCount < 2 || !words) {
        status = FileResult(FileStatus::InvalidCommand);
        return status;
    }
    jsHash* request = jsObject::makeHash();
    holder.reset(request);
    // A null entry in words reads as an empty word.
    auto word = [&](int i) { return std::string(words[i] ? words[i] : ""); };
    // For example, words "peer" and "add" give the method "peer add". Each later word with '='
    // sets its name to the text after it, and a word without '=' gets the present marker.
    request->setString("method", word(0) + " " + word(1));
    for (int i = 2; i < wordCount; ++i) {
        std::string name, value;
        if (splitAtChar(name, value, word(i), '='))
            request->setString(name.c_str(), value);
        else
            request->setString(name.c_str(), kSingleWordPresent);
    }
    // command_args keeps every word in order, including the two that form the method.
    jsArray* all = request->setArray("command_args");
    for (int i = 0; i < wordCount; ++i)
        all->appendString(word(i));
    status = FileResult(FileStatus::Success);
    return status;
}

void readJsonRequest(ScopedJson& holder, int wordCount, const char* const* words)
{
    holder.reset(nullptr);
    // Only the exact form "json <text>" is read. The holder is cleared first, so any refusal
    // leaves it empty.
    if (wordCount != 2 || !words || !words[0] || std::strcmp(words[0], "json") != 0 || !words[1])
        return;
    jsObject* value = parseJsonText(words[1], -1);
    // Only a hash is kept; an array, a scalar or a failed parse leaves the holder empty.
    if (jsObject::isHash(value))
        holder.reset(value);
    else
        jsObject::release(value);
}
