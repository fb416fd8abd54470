#include "common/LoggerLogOstreamEmitter.h"

LoggerLogOstreamEmitter::LoggerLogOstreamEmitter(const std::string& path, int32_t maxLogSize, int32_t maxLogBackups)
    : stream_(path, maxLogSize, maxLogBackups)
{
}

LoggerLogOstreamEmitter::~LoggerLogOstreamEmitter()
{
    stream_.flush();
}

void LoggerLogOstreamEmitter::write(const BasicLog::LogLevel*, const std::string& prefix, const std::string& text)
{
    // One write per line: the file is rotated only between writes, and a line
    // must not start in a backup and end in the new file.
    std::string line;
    line.reserve(prefix.size() + text.size() + 2);
    line += prefix;
    line += ' ';
    line += text;
    line += '\n';
    stream_.write(line);
    stream_.flush();
}
