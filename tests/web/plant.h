// A simulated plant for the web tests: a mosquitto broker, two fxsim PLCs
// (press1 on a pseudo-terminal with the FX3U profile, mixer over TCP with
// FX2N) and the fxgate program serving HTTP on a free loopback port.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fxsim_process.h"
#include "mosquitto_process.h"

namespace webtest {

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
    int wait(std::chrono::milliseconds limit) {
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

class Plant {
  public:
    static constexpr const char* kToken = "web-test-token";

    Plant() {
        char tmpl[] = "/tmp/zelfx-web-XXXXXX";
        if (!mkdtemp(tmpl)) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        press1_ = std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH, std::vector<std::string>{"--profile", "fx3u", "--scan", "--link",
                                                 dir_ + "/press1", "--save", imagePath()});
        const uint16_t tcp = zeltest::freeLoopbackPort();
        mixer_ = std::make_unique<Child>(
            std::vector<std::string>{FXSIM_PATH, "--profile", "fx2n", "--scan", "--tcp",
                                     std::to_string(tcp)},
            dir_ + "/mixer");
        for (int i = 0; i < 250 && !zeltest::loopbackAccepts(tcp); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        {
            std::ofstream c(dir_ + "/plant.toml");
            c << "[mqtt]\nport = " << broker_->port()
              << "\nprefix = \"webtest\"\nclient_id = \"fxgate-webtest\"\n\n"
              << "[http]\nlisten = \"127.0.0.1:0\"\ntoken = \"" << kToken << "\"\n\n"
              << "[[plc]]\nname = \"press1\"\nport = \"" << dir_
              << "/press1\"\nfamily = \"fx3u\"\npoll_ms = 100\n"
              << "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
              << "  [[plc.tag]]\n  name = \"blink\"\n  device = \"Y0\"\n"
              << "  [[plc.tag]]\n  name = \"setpoint\"\n  device = \"D100\"\n  type = \"int16\"\n"
              << "  writable = true\n  min = 0\n  max = 1500\n  unit = \"rpm\"\n"
              << "  [[plc.tag]]\n  name = \"pump\"\n  device = \"M10\"\n  writable = true\n\n"
              << "[[plc]]\nname = \"mixer\"\nport = \"tcp://127.0.0.1:" << tcp
              << "\"\nfamily = \"fx2n\"\n"
              << "poll_ms = 200\ntimeout_ms = 300\n"
              << "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
              << "  [[plc.tag]]\n  name = \"temperature\"\n  device = \"D10\"\n  type = \"int16\"\n"
              << "  scale = 0.1\n  unit = \"°C\"\n  writable = true\n";
        }
        gateway_ = std::make_unique<Child>(
            std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"}, dir_ + "/fxgate");
        const std::regex serving(R"(serving the plant page on (http://127\.0\.0\.1:\d+/))");
        std::smatch m;
        for (int i = 0; i < 500; ++i) {
            const std::string err = gateway_->err();
            if (std::regex_search(err, m, serving)) {
                url_ = m[1];
                return;
            }
            if (!gateway_->running()) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        throw std::runtime_error("fxgate did not start serving HTTP:\n" + gateway_->err());
    }

    ~Plant() {
        gateway_.reset();
        mixer_.reset();
        press1_.reset();
        broker_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    const std::string& url() const { return url_; }
    // "127.0.0.1" and the port, for an HTTP client.
    uint16_t port() const {
        return static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
    }
    std::string gatewayLog() const { return gateway_->err(); }
    pid_t mixerPid() const { return mixer_->pid(); }

    // Stops press1's fxsim; it saves its memory image, which this returns.
    std::string stopPress1() {
        press1_->stop();
        return slurp(imagePath());
    }

  private:
    std::string imagePath() const { return dir_ + "/press1.json"; }

    std::string dir_;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<zeltest::FxsimProcess> press1_;
    std::unique_ptr<Child> mixer_;
    std::unique_ptr<Child> gateway_;
    std::string url_;
};

}  // namespace webtest
