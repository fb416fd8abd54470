/*
 * Parses its text into its own members at construction and keeps that text and an optional job
 * beside them.
 */
#include "common/JsonMessage.h"

#include "common/BasicLog.h"
#include "common/JsonUtil.h"

QVR_FILE_LOGGER("nkcommon")

JsonMessage::JsonMessage(std::string text) : rawText_(std::move(text))
{
    parse();
}

JsonMessage::JsonMessage(std::string text, Job job) : rawText_(std::move(text)), job_(std::move(job))
{
    parse();
    // An existing "msg" keeps its value, even when it is not "run_async".
    if (!get("msg"))
        setText("msg", "run_async");
}

// The base starts empty, and operator= fills in the members, the text and the job.
JsonMessage::JsonMessage(const JsonMessage& other) : JsonHash()
{
    *this = other;
}

JsonMessage& JsonMessage::operator=(const JsonMessage& other)
{
    if (&other == this)
        return *this;
    assign(other);
    rawText_ = other.rawText_;
    job_ = other.job_;
    return *this;
}

void JsonMessage::parse()
{
    // A parse failure is only logged, and the message still exists.
    if (!JsonUtil::parseInto(rawText_, *this)) {
        QVR_LOG_ERROR(logger(), "error parsing message").addParam("msg", rawText_);
    }
}

void JsonMessage::runJob()
{
    if (job_) {
        job_(this);
        return;
    }
    QVR_LOG_WARNING(logger(), "message has no job to run").addParam("msg", getMsg());
}
