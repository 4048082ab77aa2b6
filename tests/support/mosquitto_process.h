// A real mosquitto broker for a test, on a free loopback port, with its own
// configuration (anonymous, no persistence) in a temporary directory.
// Stops it again, and can restart it on the same port (a broker restart).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace zeltest {

// A TCP port on 127.0.0.1 that nobody listened on a moment ago.
inline uint16_t freeLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) {
            close(fd);
        }
        throw std::runtime_error("no free loopback port");
    }
    close(fd);
    return ntohs(a.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool loopbackAccepts(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) {
        close(fd);
    }
    return ok;
}

class MosquittoProcess {
  public:
    static constexpr const char* kBinary = "/usr/sbin/mosquitto";

    MosquittoProcess() {
        char tmpl[] = "/tmp/zelfx-mosquitto-XXXXXX";
        if (!mkdtemp(tmpl)) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = tmpl;
        for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
            port_ = freeLoopbackPort();
            start();
        }
        if (pid_ < 0) {
            throw std::runtime_error("mosquitto did not start; see " + dir_ + "/mosquitto.log");
        }
    }
    ~MosquittoProcess() {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    MosquittoProcess(const MosquittoProcess&) = delete;
    MosquittoProcess& operator=(const MosquittoProcess&) = delete;

    uint16_t port() const { return port_; }
    bool running() const { return pid_ > 0; }

    // Starts the broker on port() (again); true once it accepts connections.
    bool start() {
        if (pid_ > 0) {
            return true;
        }
        const std::string conf = dir_ + "/mosquitto.conf";
        {
            std::ofstream c(conf);
            c << "listener " << port_ << " 127.0.0.1\n"
              << "allow_anonymous true\n"
              << "persistence false\n"
              << "log_dest file " << dir_ << "/mosquitto.log\n";
        }
        pid_ = fork();
        if (pid_ < 0) {
            throw std::runtime_error("fork failed");
        }
        if (pid_ == 0) {
            const int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            execl(kBinary, kBinary, "-c", conf.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;  // exited: the port was taken meanwhile, or a bad config
                return false;
            }
            if (loopbackAccepts(port_)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        stop();
        return false;
    }

    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

  private:
    std::string dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace zeltest
