/*
 * Finds out whether the account that runs ostiar can open the files it needs, and whether secret
 * files are open to the whole host. check_file_access settles on an account, then runs two
 * independent passes over the directory. check_readable really opens the files, in this process
 * when the account is the current one, or through open_as in a forked child when root checks
 * another. The results are errno values in the order of the path list, and that shared order is
 * what ties a failure to its file. check_world_readable looks at mode bits alone and needs no
 * change of identity.
 */
#include "file_access.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/startup_error.hpp"
#include "crl_check.hpp"
#include "net/tls/tls_context.hpp"

namespace ostiar::check {

namespace {

// Holds copies of the account data, because getpwnam, getpwuid and getgrgid return pointers into
// storage that a later call may overwrite.
struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string group;  // the name of the primary group, for the advice
};

std::optional<Account> account_of(const passwd* entry) {
    if (entry == nullptr) {
        return std::nullopt;
    }
    Account account{entry->pw_name, entry->pw_uid, entry->pw_gid, {}};
    const group* primary = ::getgrgid(account.gid);
    // A group id without an entry is given as its number, which chown accepts as well, so the
    // advice still works.
    account.group = primary != nullptr ? primary->gr_name : std::to_string(account.gid);
    return account;
}

// The user's supplementary groups as the service gets them from systemd (initgroups).
std::vector<gid_t> groups_of(const Account& account) {
    int count = 16;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When the array is too small, getgrouplist returns -1 and sets count to the size needed. A
    // user in 20 groups fails once with 16 places, and the second call gets 20.
    while (getgrouplist(account.name.c_str(), account.gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
    }
    // On success count is the number of groups stored, so 3 groups shrink the array from 16;
    // otherwise setgroups would be handed unused zero entries, and 0 is root's group.
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Opening is the real test: it takes in the directories above the file, ACLs and the like, which
// the mode bits of the file do not show.
int open_errno(const std::string& path) {
    // Non-blocking, so that a FIFO put in a file's place does not hang the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

// A write may take part of the data, so it goes on from where the last one stopped. It allocates
// nothing and throws nothing, which lets the forked child use it.
bool write_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes counts as failure too, since repeating it could loop for ever.
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The errno of opening each path as the account (0 when it opens), from a child that drops to
// the account's identity; nothing when the child could not take that identity. Only the
// async-signal-safe calls run in the child: everything it needs is prepared here.
std::optional<std::vector<int>> open_as(const Account& account,
                                        const std::vector<std::string>& paths) {
    // Looked up before the fork, because getgrouplist may allocate and read the group database,
    // which the child must not do.
    const std::vector<gid_t> groups = groups_of(account);
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        // Groups first: after setuid the process may no longer change them.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(account.gid) != 0 ||
            ::setuid(account.uid) != 0 || ::getuid() != account.uid) {
            ::_exit(1);
        }
        // The child sends one int for each path, in the order of paths and with no other framing;
        // the parent relies on exactly that.
        for (const std::string& path : paths) {
            const int error = open_errno(path);
            if (!write_all(pipe_fds[1], &error, sizeof error)) {
                ::_exit(1);
            }
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::vector<int> results(paths.size());
    std::size_t received = 0;
    // Read as bytes because a read may end in the middle of an int. Both ends are the same
    // program, so the ints need no conversion.
    auto* buffer = reinterpret_cast<char*>(results.data());
    const std::size_t wanted = results.size() * sizeof(int);
    while (received < wanted) {
        const ssize_t count = ::read(pipe_fds[0], buffer + received, wanted - received);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // A count of 0 means that the child has closed its end, by exiting early or after its last
        // result. The parent sees this only because it closed its own copy of the write end before
        // reading.
        if (count <= 0) {
            break;
        }
        received += static_cast<std::size_t>(count);
    }
    ::close(pipe_fds[0]);
    int status = 0;
    // Waiting also reaps the child, and it is repeated when a signal interrupts it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Both tests are needed. With an empty path list nothing is expected from the pipe, so only
    // the exit status shows that the identity could not be taken; with paths, a short answer must
    // not pass for zeros, which mean "opened".
    if (received != wanted || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return results;
}

// The files that ostiar opens at start, those of them that exist: a missing one is reported by
// the checks that load it.
std::vector<std::string> files_read(const std::filesystem::path& directory) {
    std::vector<std::string> paths;
    // The names are used as C strings, so core::config_file_name has to be null-terminated, as a
    // literal is.
    for (const char* name :
         {std::string_view(core::config_file_name).data(), net::ca_file_name, net::key_file_name,
          net::cert_file_name, crl_file_name, net::ticket_key_file_name}) {
        std::error_code error;
        if (std::filesystem::exists(directory / name, error)) {
            paths.push_back((directory / name).string());
        }
    }
    return paths;
}

// The private keys that may lie in the directory besides key.pem: the CA's and the DCUs' of
// ostiar-pki, made on this host.
std::vector<std::filesystem::path> secret_files(const std::filesystem::path& directory) {
    std::vector<std::filesystem::path> files = {
        directory / core::config_file_name, directory / net::key_file_name,
        directory / net::ticket_key_file_name, directory / "ca" / "ca.key"};
    std::error_code error;
    // With an error code, a missing dcu directory gives an empty range instead of an exception.
    // The names added here need not exist, as check_world_readable passes over those it cannot
    // stat.
    for (const auto& entry : std::filesystem::directory_iterator(directory / "dcu", error)) {
        for (const char* name : {"key.pem", "bundle.pem", "bundle.p12"}) {
            files.push_back(entry.path() / name);
        }
    }
    return files;
}

// Chooses how to test by who is running: the same user opens the files directly, root goes through
// open_as, and anybody else gets a warning, since only root can take another identity.
void check_readable(const Account& account, const std::filesystem::path& directory,
                    Report& report) {
    report.info(fmt::format("files: checked as user {}, who runs ostiar", account.name));
    const std::vector<std::string> paths = files_read(directory);
    std::optional<std::vector<int>> results;
    if (account.uid == ::geteuid()) {
        results.emplace();
        for (const std::string& path : paths) {
            results->push_back(open_errno(path));
        }
    } else if (::geteuid() == 0) {
        results = open_as(account, paths);
        if (!results) {
            report.error(fmt::format("cannot take the identity of user {} to check the files",
                                     account.name));
            return;
        }
    } else {
        report.warning(
            fmt::format("whether user {} can read the files was not checked: that needs root; run "
                        "ostiar-check as root or as {}",
                        account.name, account.name));
        return;
    }
    int unreadable = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if ((*results)[i] == 0) {
            continue;
        }
        ++unreadable;
        // Shown relative to the directory, so that the commands in the advice can be run from
        // there.
        const std::string name = std::filesystem::path(paths[i]).lexically_relative(directory);
        report.error(fmt::format(
            "user {} cannot read {} ({}): ostiar running as {} would not start; let the user "
            "read it and every directory above it, e.g. `chown root:{} {} && chmod 0640 {}`",
            account.name, name, core::describe_os_error((*results)[i]), account.name, account.group,
            name, name));
    }
    if (unreadable == 0) {
        report.info(fmt::format("  user {} can read every file that ostiar reads", account.name));
    }
}

void check_world_readable(const std::filesystem::path& directory, Report& report) {
    for (const std::filesystem::path& file : secret_files(directory)) {
        struct stat status {};
        // Only the file's own bits for others count: 0644 is reported, 0640 is not. stat follows
        // symbolic links, so the mode is that of the target.
        if (::stat(file.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
            (status.st_mode & S_IROTH) == 0) {
            continue;
        }
        const std::string name = file.lexically_relative(directory);
        const bool is_config = name == core::config_file_name;
        report.warning(fmt::format(
            "{} is readable by every user of this host (mode {:04o}){}: `chmod o-rwx {}`", name,
            status.st_mode & 07777,
            is_config ? ", and it holds the SMTP password" : ", and it holds a private key", name));
    }
}

}  // namespace

// A user that was named must exist, or the check stops with an error; the default falls back from
// the package's user to the current one.
void check_file_access(const std::filesystem::path& directory,
                       const std::optional<std::string>& user, Report& report) {
    std::optional<Account> account;
    if (user) {
        account = account_of(::getpwnam(user->c_str()));
        if (!account) {
            report.error(fmt::format("no user {} on this host (--user)", *user));
            return;
        }
    } else {
        account = account_of(::getpwnam(package_user));
        if (!account) {
            // This account has the effective user id of the process, so check_readable opens the
            // files directly and needs no root.
            account = account_of(::getpwuid(::geteuid()));
        }
        if (!account) {
            report.warning("the user running ostiar-check has no name; the files were not checked");
            return;
        }
    }
    check_readable(*account, directory, report);
    // Runs even when check_readable gave up for want of root, because reading mode bits does not
    // depend on the account.
    check_world_readable(directory, report);
}

}  // namespace ostiar::check
