// Runs one capture of the capture engine on an interface for some seconds,
// for bench/capture.sh:
//
//   capture-run <interface> <seconds> <temporary folder>
//
// prints the capture file's path, the libpcap counters at the end and the
// CPU seconds of the capture thread, one name=value a line.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include <dirent.h>

#include "common/JsonNode.h"
#include "common/LogInput.h"
#include "services/PacketCapture.h"

namespace {

// User and system CPU seconds of this process's thread of that name.
double threadCpuSeconds(const std::string& name)
{
    DIR* tasks = opendir("/proc/self/task");
    double seconds = -1;
    while (dirent* entry = tasks != nullptr ? readdir(tasks) : nullptr) {
        const std::string dir = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(dir + "/comm"), comm);
        if (comm != name)
            continue;
        std::string stat;
        std::getline(std::ifstream(dir + "/stat"), stat);
        // Fields after the name in parentheses; utime and stime are the 14th and 15th.
        const size_t close = stat.rfind(')');
        unsigned long long utime = 0;
        unsigned long long stime = 0;
        if (close != std::string::npos &&
            sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) ==
                2)
            seconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    if (tasks != nullptr)
        closedir(tasks);
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: capture-run <interface> <seconds> <temporary folder>\n");
        return 2;
    }
    setenv("QVR_TMP_DIR", (std::string(argv[3]) + "/").c_str(), 1);
    std::mutex lock;
    std::map<std::string, std::string> statistics;
    LogSystem::instance().input().setSyncHandler([&](const BasicLog::LogMessage& message) {
        if (std::string(message.text) != "capture statistics")
            return;
        std::lock_guard<std::mutex> guard(lock);
        for (int i = 0; i < message.keys.size(); ++i)
            statistics[message.keys.at(i)] = message.values.at(i);
    });

    JsonHash options;
    options.setString("capture_interface", argv[1]);
    options.setString("max_size", "50000");
    MacPacketCapture capture("bench", &options);
    if (!capture.startCapture()) {
        fprintf(stderr, "capture-run: %s\n", capture.getStartError().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(atoi(argv[2])));
    const double cpu = threadCpuSeconds("packet_capture");
    capture.finishCapture();
    printf("file=%s\n", MacPacketCapture::captureFilePath().c_str());
    printf("capture_cpu_seconds=%.2f\n", cpu);
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& [name, value] : statistics)
        printf("%s=%s\n", name.c_str(), value.c_str());
    return 0;
}
