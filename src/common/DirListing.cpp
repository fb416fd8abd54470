/*
 * Sorts the entries of one directory into five name lists by kind, and records in status whether
 * the listing could be made. The constructor does all the work. It reads each entry once and takes
 * its kind from the directory, or from lstat when the directory does not report one. It then
 * follows each symbolic link with stat to sort it by its target.
 */
#include "common/DirListing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

DirListing::DirListing(const StringArg& listedPath)
{
    // An empty argument fails before any system call, and path and every list stay empty.
    if (listedPath.isEmpty()) {
        status = FileStatus::InvalidArgument;
        return;
    }
    path = listedPath.c_str();
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) {
        status = FileStatus::OpendirFailed;
        return;
    }
    std::string entryPath;
    char linkText[4096];
    while (const struct dirent* entry = ::readdir(dir)) {
        const char* name = entry->d_name;
        // Only "." and ".." are skipped; other names starting with a dot, such as ".profile", are
        // listed.
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        entryPath = path + "/" + name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            // Some file systems do not report kinds in the directory itself.
            struct stat st;
            // When lstat fails, the kind stays DT_UNKNOWN and the entry lands in others.
            if (::lstat(entryPath.c_str(), &st) == 0)
                type = S_ISDIR(st.st_mode)   ? DT_DIR
                       : S_ISREG(st.st_mode) ? DT_REG
                       : S_ISLNK(st.st_mode) ? DT_LNK
                                             : DT_UNKNOWN;
        }
        if (type == DT_DIR) {
            dirs.add(name);
        } else if (type == DT_REG) {
            files.add(name);
        } else if (type == DT_LNK) {
            ssize_t n = ::readlink(entryPath.c_str(), linkText, sizeof linkText - 1);
            // A link whose text cannot be read, or reads as empty, is not listed anywhere.
            if (n <= 0)
                continue;
            // stat through the entry itself resolves a relative link text
            // against the listed directory, not the working directory.
            struct stat st;
            if (::stat(entryPath.c_str(), &st) != 0)
                others.add(name);
            else if (S_ISREG(st.st_mode))
                symFiles.add(name);
            else if (S_ISDIR(st.st_mode))
                symDirs.add(name);
            else
                others.add(name);
        } else {
            others.add(name);
        }
    }
    ::closedir(dir);
    status = FileStatus::Success;
}
