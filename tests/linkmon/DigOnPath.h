#pragma once

// A `dig` first on PATH for the object's lifetime that records every run's
// arguments, one line each, and then does what the test gives it: answer
// from files, or hand over to the real dig.

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/StringUtils.h"
#include "support/TempDir.h"

namespace testsupport {

class DigOnPath {
public:
    // `then`: shell text run after the record, with "$@" the arguments and
    // $DIR the folder of the files the test writes.
    explicit DigOnPath(const std::string& then)
    {
        const std::string script = dir.write("bin/dig", "#!/bin/sh\nDIR='" + dir.path() +
                                                            "'\necho \"dig $*\" >> \"$DIR/runs\"\n" + then + "\n");
        chmod(script.c_str(), 0755);
        const char* path = getenv("PATH");
        previousPath = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (dir.path() + "/bin:" + previousPath).c_str(), 1);
    }
    ~DigOnPath() { setenv("PATH", previousPath.c_str(), 1); }
    DigOnPath(const DigOnPath&) = delete;
    DigOnPath& operator=(const DigOnPath&) = delete;

    // The recorded runs' argument lines.
    std::vector<std::string> runs() const
    {
        std::vector<std::string> lines;
        splitInto(readFile(dir.file("runs")), '\n', lines);
        return lines;
    }
    void write(const std::string& name, const std::string& text) const { dir.write(name, text); }

private:
    TempDir dir;
    std::string previousPath;
};

} // namespace testsupport
