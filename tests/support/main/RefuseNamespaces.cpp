// Runs a command with the creation of namespaces refused, as a container's seccomp profile or a
// system without unprivileged user namespaces refuses it, so that CI can show the test kit working
// where an application's tests actually run. Usage: orva-ipc-refuse-namespaces COMMAND [ARGS...]
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sched.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// Every flag that creates a namespace, through clone or unshare.
constexpr unsigned long NamespaceFlags[] = {
    CLONE_NEWNS,  CLONE_NEWUTS, CLONE_NEWIPC,    CLONE_NEWUSER,
    CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWCGROUP, 0x00000080 /* CLONE_NEWTIME */,
};

bool RefuseNamespaces()
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        return false;
    int error = 0;  // the first failure, as a negative errno
    auto keep = [&error](int result) {
        if (error == 0 && result != 0)
            error = result;
    };
    // unshare and setns: refused outright, as container profiles do.
    keep(seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(unshare), 0));
    keep(seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(setns), 0));
    // clone: refused when it asks for a namespace; threads and plain forks go on.
    for (unsigned long flag : NamespaceFlags)
        keep(seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_MASKED_EQ, flag, flag)));
    // clone3 passes its flags in memory, where a filter cannot look; "not implemented" makes the
    // C library fall back to clone, whose flags the rules above see.
    keep(seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0));
    // Without privileges a filter may only be installed once new privileges are ruled out.
    if (error == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        error = -errno;
    if (error == 0)
        keep(seccomp_load(filter));
    seccomp_release(filter);
    if (error != 0)
        std::fprintf(stderr, "orva-ipc-refuse-namespaces: cannot install the filter: %s\n",
                     std::strerror(-error));
    return error == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: orva-ipc-refuse-namespaces COMMAND [ARGS...]\n");
        return 2;
    }
    if (!RefuseNamespaces())
        return 1;
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "orva-ipc-refuse-namespaces: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
