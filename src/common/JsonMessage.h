#pragma once

#include <functional>
#include <string>

#include "common/JsonNode.h"

// One JSON object that travels as one line through the daemon's in-process
// message queues, kept together with that line. It may carry a job, which the
// receiving thread runs when "msg" is "run_async".
class JsonMessage : public JsonHash {
public:
    using Job = std::function<void(JsonMessage*)>;

    explicit JsonMessage(std::string text);
    // A text without "msg" gets "msg" = "run_async".
    JsonMessage(std::string text, Job job);
    JsonMessage(const JsonMessage& other);
    JsonMessage& operator=(const JsonMessage& other);
    ~JsonMessage() override = default;

    // Fills the members from the text; logs the text when it is not one object.
    void parse();
    const std::string& getMsg() const { return getString("msg"); }
    // Runs the job on the calling thread; without a job it only logs.
    void runJob();

    const std::string& rawText() const { return rawText_; }
    const Job& job() const { return job_; }

    bool equals(const JsonNode& other) const override { return JsonHash::equals(other); }
    // The text the message was made from, not the members.
    std::string toJson() const override { return rawText_; }

private:
    std::string rawText_;
    Job job_;
};
