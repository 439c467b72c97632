// Starts zrvsim as a child process and stops it again, every wait bounded: the one way the tests
// and the benchmark run the simulated clock.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

class SimProcess {
public:
    // How long the simulator may take to print its line's path, and to end after SIGTERM.
    static constexpr int startSeconds = 10;
    static constexpr int stopSeconds = 10;

    SimProcess() = default;
    SimProcess(const std::string& path, const std::vector<std::string>& options, const std::string& errorFile = "") {
        start(path, options, errorFile);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;
    ~SimProcess() { stop(); }

    // Runs the simulator with its standard output on a pipe and reads the first line (the path of
    // its pseudo-terminal) into tty. False when it did not start or printed nothing in time.
    bool start(const std::string& path, const std::vector<std::string>& options, const std::string& errorFile = "") {
        int out[2];
        if (pipe(out) != 0) return false;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            const int err = open(errorFile.empty() ? "/dev/null" : errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (err >= 0) dup2(err, 2);
            close_range(3, ~0U, 0);  // nothing of the parent's (its log, its port) stays open
            std::vector<std::string> argv = {path};
            argv.insert(argv.end(), options.begin(), options.end());
            std::vector<char*> args;
            for (auto& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        if (pid < 0) {
            close(out[0]);
            return false;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(startSeconds);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{out[0], POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char c;
            if (read(out[0], &c, 1) != 1 || c == '\n') break;
            tty.push_back(c);
        }
        close(out[0]);
        return !tty.empty();
    }

    // SIGTERM, then up to stopSeconds for the exit; a simulator that outlives that is killed.
    // Returns the exit status, -1 for a signal, -2 when it had to be killed.
    int stop() {
        if (pid <= 0) return status;
        kill(pid, SIGTERM);
        if (waitFor(stopSeconds) == -2) {
            kill(pid, SIGKILL);
            wait4(pid, nullptr, 0, &usage);
            pid = -1;
            status = -2;
        }
        return status;
    }

    // Waits up to seconds for the simulator to end by itself: its exit status, -1 for a signal,
    // -2 when it is still running.
    int waitFor(double seconds) {
        if (pid <= 0) return status;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        do {
            int st = 0;
            if (wait4(pid, &st, WNOHANG, &usage) == pid) {
                pid = -1;
                status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < deadline);
        return -2;
    }

    // Opens the simulator's line as the host does: raw, at the given speed (a termios constant).
    // The descriptor, or -1.
    int openLine(speed_t speed) const {
        const int fd = open(tty.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) return -1;
        termios t{};
        tcgetattr(fd, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, speed);
        cfsetospeed(&t, speed);
        tcsetattr(fd, TCSANOW, &t);
        return fd;
    }

    pid_t pid = -1;
    std::string tty;
    int status = 0;
    rusage usage{};  // the simulator's CPU time, once it has ended
};
