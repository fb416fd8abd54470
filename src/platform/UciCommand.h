#pragma once

// The uci program as the appliance code runs it: found on PATH, started with
// an argument vector, never through a shell.

#include <string>
#include <vector>

// Runs "uci ARGS..."; true when it exited with status 0. With `output` its
// standard output is appended, trimmed at both ends. Logged at DEBUG when
// `logged` is set.
bool runUci(const std::vector<std::string>& args, std::string* output = nullptr, bool logged = true);

// The words of "uci -q show KEY" (a list option's items): the text behind
// the first "=", quotes removed, split at blanks. Empty when uci fails.
std::vector<std::string> uciShowWords(const std::string& key);

// Replaces the uci package "network" with a generated text: the current
// package is exported first, and when the import or the commit fails the
// export is imported and committed back. Both files live in a directory
// only root can enter, made fresh under the appliance's /tmp and removed
// with this object.
class NetworkReplacement {
public:
    NetworkReplacement();
    ~NetworkReplacement();
    NetworkReplacement(const NetworkReplacement&) = delete;
    NetworkReplacement& operator=(const NetworkReplacement&) = delete;

    // The directory was made and the current package saved in it.
    bool ready() const { return ready_; }
    // Writes the text and runs "uci -f FILE import [network]" and "uci
    // commit network"; on failure the saved package is put back. With
    // `namedImport` false the file's "package" line names the package.
    bool apply(const std::string& text, bool namedImport);

private:
    bool importAndCommit(const std::string& file, bool namedImport);

    std::string dir_;
    std::string saved_;
    bool ready_ = false;
};
