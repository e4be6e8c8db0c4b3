#pragma once

#include <QVector>
#include <QtTest>

#include <functional>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

// A child process that runs `action` (as `uid`, unless that is root), reports one byte through a pipe and
// stays until it is killed; it first closes the descriptors in `drop`. The test's event loop keeps running
// while it waits for the byte, so the child may talk to the component under test.
class ChildProcess
{
public:
    static constexpr uid_t nobody = 65534;

    ChildProcess(uid_t uid, const std::function<char()> &action, const QVector<int> &drop = {})
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(ready[0]);
            for (const int fd : drop)
                close(fd);
            char reply = 'E';
            if (uid == 0 || (setgroups(0, nullptr) == 0 && setgid(uid) == 0 && setuid(uid) == 0))
                reply = action();
            if (write(ready[1], &reply, 1) != 1)
                _exit(1);
            for (;;)
                pause();
        }
        close(ready[1]);
        fcntl(ready[0], F_SETFL, O_NONBLOCK);
        answerFd = ready[0];
    }
    ~ChildProcess()
    {
        if (answerFd >= 0)
            close(answerFd);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // The child's answer, or 0 when none came within a generous limit.
    char result()
    {
        if (answer == 0 && answerFd >= 0 && !QTest::qWaitFor([&] { return read(answerFd, &answer, 1) == 1; }, 60000))
            answer = 0;
        return answer;
    }

private:
    pid_t pid = -1;
    int answerFd = -1;
    char answer = 0;
};

// Fills this process's descriptor table up to a lowered limit, as a local user's idle connections would,
// and gives everything back when it goes.
class DescriptorsExhausted
{
public:
    DescriptorsExhausted()
    {
        getrlimit(RLIMIT_NOFILE, &saved);
        rlimit lowered = saved;
        lowered.rlim_cur = 256;
        setrlimit(RLIMIT_NOFILE, &lowered);
        fill();
    }
    ~DescriptorsExhausted()
    {
        for (const int fd : qAsConst(fillers))
            close(fd);
        setrlimit(RLIMIT_NOFILE, &saved);
    }
    DescriptorsExhausted(const DescriptorsExhausted &) = delete;
    DescriptorsExhausted &operator=(const DescriptorsExhausted &) = delete;

    void fill()
    {
        int fd;
        while ((fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
            fillers.append(fd);
    }
    // Gives back `count` descriptors, for what the test itself must open next.
    void release(int count)
    {
        for (int i = 0; i < count && !fillers.isEmpty(); ++i)
            close(fillers.takeLast());
    }

    QVector<int> fillers;

private:
    rlimit saved{};
};
