#pragma once

// Named network namespaces in the iproute2 store: the entry N under
// /var/run/netns is an empty file onto which namespace N is bind-mounted. The
// name "default" stands for the namespace the host's daemon runs in.
//
// Names are checked before they reach a path: 1 to 15 of [A-Za-z0-9_.-], not
// "." or "..". Switching moves the calling thread only; forEachNamespace puts
// the thread back into its own namespace when it is done, also after a failure.

#include <functional>
#include <string>
#include <vector>

constexpr const char* NETNS_DIR = "/var/run/netns";

bool isValidNamespaceName(const std::string& name);

// Names of the regular-file entries of the store, in directory order; empty
// when the store is missing or unreadable.
void listNamespaces(std::vector<std::string>& names);

// Moves the calling thread into the named namespace. "default" without an
// entry returns the thread to the namespace it left at its first switch (or
// leaves it where it is when it never switched).
bool setNamespace(const std::string& name);

// Calls fn inside each namespace ("default" only when all is set), then returns
// the thread to the namespace it was in. False, without calling, when the store
// holds no namespace.
bool forEachNamespace(const std::function<void(const std::string&)>& fn, bool all);

// Puts the calling thread back, when it goes, into the namespace it was in
// when it was made, whatever the visit in between did (also when it threw);
// "default" when that namespace could not be opened.
class ReturnToNamespace {
public:
    ReturnToNamespace();
    ~ReturnToNamespace();
    ReturnToNamespace(const ReturnToNamespace&) = delete;
    ReturnToNamespace& operator=(const ReturnToNamespace&) = delete;

private:
    int fd_;
};

// Creates the namespace entry; with a sysfs root, also mounts a sysfs of the new
// namespace at root + "/sys". True when it exists already.
bool createNamespace(const std::string& name, const std::string& sysfsRoot);
// Binds "default" to the caller's namespace.
bool createDefaultNamespace();
// True when the namespace is gone (or was never there); false when a step failed.
bool deleteNamespace(const std::string& name, const std::string& sysfsBase);
// Every namespace but "default"; false when one deletion failed.
bool deleteAllNamespaces(const std::string& sysfsBase);
// setNamespace("default"), in the form of a thread clean-up handler.
void restoreDefaultNamespace(void* ignored);

// The body that creates the entry N and binds the namespace of the calling
// thread onto it, with the optional sysfs; 0 or -1.
struct CloneArgs {
    const char* name;
    const char* sysfsRoot; // none or empty: no sysfs
};
int cloneFun(void* args);

// Plain functions for procedural code: a null text counts as empty; 0 on success, -1 on failure.
extern "C" {
// Stores a calloc'ed array of strdup'ed names when there are any (the caller frees
// both); always stores the count.
int netns_list(char*** names, int* count);
int netns_create_default();
int netns_create(const char* name, const char* sysfsRoot);
int netns_set(const char* name);
int netns_delete(const char* name, const char* sysfsBase);
int netns_delete_all(const char* sysfsBase);
// 1 when the name may name a namespace entry, else 0.
int netns_name_is_valid(const char* name);
}
