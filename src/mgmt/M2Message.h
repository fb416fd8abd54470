#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>

class JsonHash;

// One management-protocol message: one line "<verb> <id>[ <session>] <body>"
// whose body is a JSON object. Messages built for sending take their id from
// one process-wide counter; received ones keep the id text of their line.
class M2Message {
public:
    enum Type : uint32_t {
        NEW_SESSION = 0,
        RENEW_SESSION = 1,
        END_SESSION = 2,
        PUBLISH = 3,
        GET = 4,
        SUBSCRIBE = 5,
        CLEAR_MARKER = 6,
        UPDATE = 7,
        STATUS = 8,
        // Never received: the reader's report of a line it rejects.
        ERROR = 9,
    };
    enum Status : int32_t {
        SUCCESS = 0,
        BAD_REQUEST = 1,
        BAD_JSON = 2,
        NOT_ALLOWED = 3,
        NOT_INITIALIZED = 4,
        NOT_IMPLEMENTED = 5,
        NOT_SUBSCRIBED = 6,
        UNKNOWN_ERROR = 7,
        BAD_PROTO = 8,
    };

    // A message to send: the id is the counter's next value. Takes the body.
    M2Message(uint32_t type, const std::string& session, JsonHash* body, int32_t code = 0);
    // A received message.
    M2Message(uint32_t type, const std::string& id, const std::string& session, JsonHash* body);
    // An error report of the reader: type ERROR, no body.
    static std::unique_ptr<M2Message> error(int32_t code, const std::string& id, const std::string& session);

    M2Message(const M2Message& other);
    M2Message& operator=(const M2Message& other);
    virtual ~M2Message();

    uint32_t getType() const { return type_; }
    const std::string& getId() const { return id_; }
    const std::string& getSession() const { return session_; }
    int32_t getCode() const { return code_; }
    const JsonHash* getBody() const { return body_.get(); }
    JsonHash* getBody() { return body_.get(); }
    void setSession(const std::string& session) { session_ = session; }

    void write(std::ostream& out, bool noNewline, bool withBody) const;
    // The wire form, line feed included.
    std::string toLine() const;
    // The line without its line feed, for log parameters.
    std::string toString(bool withBody) const;
    // The status a reply carries: BAD_REQUEST unless it is a status with a body.
    int32_t getStatus() const;

    static const char* statusName(int32_t code);
    static int32_t statusFromName(const std::string& word);
    // "new_session" .. "status"; null for ERROR and beyond.
    static const char* verbName(uint32_t type);

private:
    M2Message() = default;

    uint32_t type_ = 0;
    std::string id_;
    std::string session_;
    int32_t code_ = 0;
    std::unique_ptr<JsonHash> body_;
};
