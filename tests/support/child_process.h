// A program run for a test: started with fork and exec, its stdout and
// stderr in files (STEM.out, STEM.err), stopped with SIGTERM (SIGKILL when
// it takes longer than 10 s).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zeltest {

using namespace std::chrono_literals;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A program run for a test, its stdout and stderr in files.
class Child {
  public:
    Child(std::vector<std::string> args, const std::string& stem)
        : out_(stem + ".out"), err_(stem + ".err") {
        pid_ = fork();
        if (pid_ == 0) {
            const int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(o, STDOUT_FILENO);
            dup2(e, STDERR_FILENO);
            std::vector<char*> argv;
            for (auto& a : args) {
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    // SIGTERM, then SIGKILL after 10 s; the exit code (-1 when killed).
    int stop() {
        if (pid_ <= 0) {
            return code_;
        }
        kill(pid_, SIGTERM);
        return wait(10s);
    }
    void signal(int sig) const { kill(pid_, sig); }
    int wait(std::chrono::milliseconds limit = 10s) {
        const auto until = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > until) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                pid_ = -1;
                return code_ = -1;
            }
            std::this_thread::sleep_for(10ms);
        }
        pid_ = -1;
        return code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }

  private:
    std::string out_;
    std::string err_;
    pid_t pid_ = -1;
    int code_ = -1;
};

}  // namespace zeltest
