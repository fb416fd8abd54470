// Named network namespaces in the iproute2 store.

#include "netlink/LinuxNamespaces.h"

#include "common/BasicLog.h"
#include "common/DirListing.h"
#include "common/FileUtils.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

QVR_FILE_LOGGER("nkcommon")

namespace {

// The thread's own namespace, kept from its first switch so that "default"
// can bring it back on a host without a "default" entry.
struct HomeNamespace {
    int fd = -1;
    ~HomeNamespace()
    {
        if (fd >= 0)
            close(fd);
    }
};
// thread_local because setns moves only the calling thread, so each thread needs its own way back.
thread_local HomeNamespace home;

int openOwnNamespace()
{
    // thread-self rather than self, since after setns a thread's namespace can differ from the
    // main thread's.
    return open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
}

std::string entryPath(const std::string& name)
{
    return std::string(NETNS_DIR) + "/" + name;
}

bool makeStore(const char* message)
{
    // Creates the store directory with mode 0750 when it is missing; an existing directory is
    // accepted as it is.
    if (FileUtils::isDirectory(NETNS_DIR) || FileUtils::makeDir(NETNS_DIR, 0750).isOk())
        return true;
    QVR_LOG_ERROR(logger(), message).addParam("dir", NETNS_DIR);
    return false;
}

bool checkName(const std::string& name, const char* message)
{
    if (isValidNamespaceName(name))
        return true;
    QVR_LOG_ERROR(logger(), message).addParam("ns_name", name);
    return false;
}

// A failed unmount of something that is not mounted is no failure.
bool unmounted(int rc)
{
    // errno is read only when rc is nonzero, by short-circuit; EINVAL and ENOENT mean the path was
    // no mount point or was gone.
    return rc == 0 || errno == EINVAL || errno == ENOENT;
}

} // namespace

// Holds the thread's namespace at construction so the destructor can setns back to it, whether or
// not home was ever recorded.
ReturnToNamespace::ReturnToNamespace() : fd_(openOwnNamespace()) {}

ReturnToNamespace::~ReturnToNamespace()
{
    // Without a descriptor the thread is sent to the "default" entry, or to its recorded home
    // namespace when that entry is missing.
    if (fd_ < 0) {
        setNamespace("default");
        return;
    }
    if (setns(fd_, CLONE_NEWNET) != 0)
        QVR_LOG_ERROR(logger(), "cannot return to the thread's namespace").addErrno();
    close(fd_);
}

bool isValidNamespaceName(const std::string& name)
{
    // At most 15 characters from letters, digits, '_', '.' and '-', and not "." or "..": with no
    // '/' allowed, entryPath always names a direct child of the store.
    if (name.empty() || name.size() > 15 || name == "." || name == "..")
        return false;
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

void listNamespaces(std::vector<std::string>& names)
{
    names.clear();
    if (!FileUtils::isDirectory(NETNS_DIR))
        return;
    DirListing listing(NETNS_DIR);
    if (!listing.isOk())
        return;
    for (int i = 0; i < listing.files.size(); ++i)
        names.push_back(listing.files.at(i));
}

bool setNamespace(const std::string& name)
{
    if (!checkName(name, "setNamespace: invalid namespace name"))
        return false;
    const std::string path = entryPath(name);
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A missing "default" entry is no error: the thread returns to the namespace recorded as home,
    // or, if it never switched through an entry, it is still in its own and nothing is done.
    if (fd < 0) {
        if (name != "default") {
            QVR_LOG_ERROR(logger(), "setNamespace: error opening").addParam("file", path);
            return false;
        }
        if (home.fd < 0) {
            QVR_LOG_TRACE(logger(), "default namespace undefined");
            return true;
        }
        if (setns(home.fd, CLONE_NEWNET) != 0) {
            QVR_LOG_ERROR(logger(), "setNamespace: setns failed for namespace").addParam("ns_name", name);
            return false;
        }
        return true;
    }
    // Recorded before the first switch, so it holds the namespace the thread started in; later
    // switches leave it alone.
    if (home.fd < 0)
        home.fd = openOwnNamespace();
    bool result = true;
    if (setns(fd, CLONE_NEWNET) != 0) {
        QVR_LOG_ERROR(logger(), "setNamespace: setns failed for namespace").addParam("ns_name", name);
        result = false;
    }
    close(fd);
    return result;
}

bool forEachNamespace(const std::function<void(const std::string&)>& fn, bool all)
{
    std::vector<std::string> names;
    listNamespaces(names);
    // False only when there are no entries; failed switches are skipped, and fn runs only in a
    // namespace setNamespace actually entered.
    if (names.empty())
        return false;
    // back returns the thread to its namespace at scope exit, also when fn throws.
    ReturnToNamespace back;
    for (const std::string& name : names) {
        if ((name != "default" || all) && setNamespace(name) && fn)
            fn(name);
    }
    return true;
}

int cloneFun(void* arg)
{
    const auto* args = static_cast<const CloneArgs*>(arg);
    const std::string name = args && args->name ? args->name : "";
    const std::string path = entryPath(name);
    // O_CREAT with O_EXCL makes the empty file to bind-mount onto and fails when the entry exists
    // already.
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0);
    if (fd < 0) {
        QVR_LOG_ERROR(logger(), "error opening file").addParam("ns_path", path);
        return -1;
    }
    close(fd);
    // The namespace of this thread, not of the process's main thread.
    const char* own = "/proc/thread-self/ns/net";
    // The bind mount keeps the namespace alive after the thread that made it exits; on failure the
    // empty file is removed so no dead entry remains.
    if (mount(own, path.c_str(), "none", MS_BIND, nullptr) != 0) {
        QVR_LOG_ERROR(logger(), "error bind-mounting").addParam("pid_ns", own).addParam("ns_path", path);
        FileUtils::removeFile(path);
        return -1;
    }
    const std::string root = args->sysfsRoot ? args->sysfsRoot : "";
    if (root.empty())
        return 0;
    QVR_LOG_DEBUG(logger(), "LinuxNamespaces: mounting sysfs").addParam("ns_name", name).addParam("sysfs_root", root);
    const std::string sys = root + "/sys";
    if (!FileUtils::makeDir(root, 0750).isOk() || !FileUtils::makeDir(sys, 0750).isOk()) {
        QVR_LOG_ERROR(logger(), "failed to create sysfs mount root").addParam("path", sys);
        return -1;
    }
    // A sysfs shows the network devices of the namespace of the mounting thread.
    if (mount(name.c_str(), sys.c_str(), "sysfs", 0, nullptr) != 0) {
        QVR_LOG_ERROR(logger(), "failed to mount sysfs").addParam("ns_name", name);
        return -1;
    }
    return 0;
}

bool createNamespace(const std::string& name, const std::string& sysfsRoot)
{
    if (!checkName(name, "createNamespace: invalid namespace name") || !makeStore("cannot create"))
        return false;
    if (FileUtils::isRegularFile(entryPath(name))) {
        QVR_LOG_DEBUG(logger(), "cannot create namespace: exists already").addParam("ns_name", name);
        return true;
    }
    QVR_LOG_DEBUG(logger(), "creating Linux namespace").addParam("name", name);
    // A short-lived thread leaves its own namespace for a new one and binds it:
    // no caller's thread ever moves, and no process is forked from a
    // multithreaded one.
    CloneArgs args {name.c_str(), sysfsRoot.c_str()};
    int result = -1;
    int error = 0;
    try {
        // unshare gives only this worker thread a new namespace; cloneFun then binds it into the
        // store before the thread ends.
        std::thread worker([&] {
            if (unshare(CLONE_NEWNET) != 0) {
                error = errno;
                return;
            }
            result = cloneFun(&args);
        });
        worker.join();
    } catch (const std::system_error& e) {
        // std::thread throws system_error when no thread can be started; its code is logged like
        // an unshare errno.
        error = e.code().value();
    }
    if (error != 0) {
        QVR_LOG_ERROR(logger(), "clone() failed").addLong("errno", error);
        return false;
    }
    // With no error the result is cloneFun's: 0 on success, -1 when any file or mount step failed.
    return result == 0;
}

bool createDefaultNamespace()
{
    if (!makeStore("cannot create "))
        return false;
    if (FileUtils::isRegularFile(entryPath("default"))) {
        QVR_LOG_DEBUG(logger(), "createDefaultNamespace: default namespace exists already");
        return true;
    }
    QVR_LOG_DEBUG(logger(), "creating default namespace");
    // cloneFun runs on the calling thread without unshare, so the namespace that thread is in now
    // is what gets bound as "default"; no sysfs is mounted.
    CloneArgs args {"default", nullptr};
    if (cloneFun(&args) != 0) {
        QVR_LOG_ERROR(logger(), "failed to create default namespace");
        return false;
    }
    return true;
}

bool deleteNamespace(const std::string& name, const std::string& sysfsBase)
{
    if (!checkName(name, "deleteNamespace: invalid namespace name"))
        return false;
    const std::string path = entryPath(name);
    if (!FileUtils::isRegularFile(path)) {
        QVR_LOG_DEBUG(logger(), "deleteNamespace: namespace not found").addParam("ns_name", name);
        return true;
    }
    bool ok = true;
    // The sysfs that cloneFun mounted under its root's /sys is looked for at sysfsBase/name/sys
    // and unmounted before the namespace entry.
    if (!sysfsBase.empty()) {
        const std::string volume = sysfsBase + "/" + name + "/sys";
        if (!unmounted(umount2(volume.c_str(), MNT_DETACH))) {
            QVR_LOG_WARNING(logger(), "deleteNamespace - error unmounting fs")
                .addParam("volume", volume)
                .addParam("err", strerror(errno));
            ok = false;
        }
    }
    // MNT_DETACH unmounts lazily, so a namespace still in use does not block removal; each step
    // runs even after an earlier one failed, and any failure makes the result false.
    if (!unmounted(umount2(path.c_str(), MNT_DETACH))) {
        QVR_LOG_WARNING(logger(), "deleteNamespace - error unmounting ns")
            .addParam("ns", path)
            .addParam("err", strerror(errno));
        ok = false;
    }
    if (!FileUtils::removeFile(path).isOk()) {
        QVR_LOG_WARNING(logger(), "deleteNamespace - error deleting path").addParam("path", path);
        ok = false;
    }
    return ok;
}

bool deleteAllNamespaces(const std::string& sysfsBase)
{
    std::vector<std::string> names;
    listNamespaces(names);
    bool ok = true;
    for (const std::string& name : names) {
        // The "default" entry is kept, and one failed deletion does not stop the rest.
        if (name != "default" && !deleteNamespace(name, sysfsBase))
            ok = false;
    }
    return ok;
}

// The argument is ignored.
void restoreDefaultNamespace(void*)
{
    setNamespace("default");
}

namespace {

std::string text(const char* s)
{
    // A null C string becomes empty, which the name check then refuses.
    return s ? s : "";
}

int status(bool ok)
{
    return ok ? 0 : -1;
}

} // namespace

extern "C" {

int netns_list(char*** names, int* count)
{
    std::vector<std::string> found;
    listNamespaces(found);
    int stored = 0;
    if (!found.empty() && names) {
        // The caller owns the array and each string, made by calloc and strdup and so freed with
        // free; a string that fails to copy is left out, so the count can be below the number of
        // entries.
        auto** array = static_cast<char**>(calloc(found.size(), sizeof(char*)));
        if (array) {
            for (const std::string& name : found) {
                if (char* copy = strdup(name.c_str()))
                    array[stored++] = copy;
            }
            *names = array;
        }
    }
    // *names is written only when an entry was found and the array was allocated; the call always
    // returns 0.
    if (count)
        *count = stored;
    return 0;
}

int netns_create_default()
{
    return status(createDefaultNamespace());
}

int netns_create(const char* name, const char* sysfsRoot)
{
    return status(createNamespace(text(name), text(sysfsRoot)));
}

int netns_set(const char* name)
{
    return status(setNamespace(text(name)));
}

int netns_delete(const char* name, const char* sysfsBase)
{
    return status(deleteNamespace(text(name), text(sysfsBase)));
}

int netns_delete_all(const char* sysfsBase)
{
    return status(deleteAllNamespaces(text(sysfsBase)));
}

int netns_name_is_valid(const char* name)
{
    // A null name counts as invalid: 1 for valid, 0 otherwise.
    return name && isValidNamespaceName(name) ? 1 : 0;
}
}
