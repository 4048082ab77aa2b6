// A simulated plant for the web tests: a mosquitto broker, two fxsim PLCs
// (press1 on a pseudo-terminal with the FX3U profile, mixer over TCP with
// FX2N) and the fxgate program serving HTTP on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "fxsim_process.h"
#include "mosquitto_process.h"

namespace webtest {

using namespace std::chrono_literals;
using zeltest::Child;
using zeltest::slurp;

// Construction order matters: the broker must exist before writeConfig reads its port, and the
// mixer is given time to listen on TCP before fxgate starts, so fxgate's first poll can reach it.
class Plant {
  public:
    // The bearer token written into the first plant.toml; reload() can replace it with another.
    static constexpr const char* kToken = "web-test-token";

    Plant() {
        // mkdtemp replaces the XXXXXX in place, so tmpl then holds the new directory's name; every
        // file the plant writes lives under it, and the destructor removes it.
        char tmpl[] = "/tmp/zelfx-web-XXXXXX";
        if (!mkdtemp(tmpl)) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        // The link path dir_/press1 is the port plant.toml gives press1, and the saved image at
        // imagePath() is what stopPress1 returns.
        press1_ = std::make_unique<zeltest::FxsimProcess>(
            FXSIM_PATH, std::vector<std::string>{"--profile", "fx3u", "--scan", "--link",
                                                 dir_ + "/press1", "--save", imagePath()});
        // The port is chosen here and handed to fxsim, so the configuration can name the mixer's
        // address without waiting for fxsim to report one.
        const uint16_t tcp = zeltest::freeLoopbackPort();
        mixer_ = std::make_unique<Child>(
            std::vector<std::string>{FXSIM_PATH, "--profile", "fx2n", "--scan", "--tcp",
                                     std::to_string(tcp)},
            dir_ + "/mixer");
        // Waits up to 250 × 20 ms = 5 s for the mixer to listen; if it never does, the loop just
        // ends and construction goes on.
        for (int i = 0; i < 250 && !zeltest::loopbackAccepts(tcp); ++i) {
            std::this_thread::sleep_for(20ms);
        }
        mixerPort_ = tcp;
        // The first configuration includes the mixer; reload(token, false) can drop it later.
        writeConfig(kToken, true);
        gateway_ = std::make_unique<Child>(
            std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"}, dir_ + "/fxgate");
        const std::regex serving(R"(serving the plant page on (http://127\.0\.0\.1:\d+/))");
        std::smatch m;
        // Tries up to 500 × 20 ms = 10 s, stops early once fxgate has exited, and in both failure
        // cases throws with fxgate's log.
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
        // fxgate must stop cleanly (SIGTERM: exit code 0) and, in the
        // sanitizer build, without a report.
        const int code = gateway_->stop();
        const std::string log = gateway_->err();
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
        // Resets run in reverse order of construction: fxgate goes before the PLCs and the broker
        // it talks to, so its shutdown is checked while they are still up.
        gateway_.reset();
        mixer_.reset();
        press1_.reset();
        broker_.reset();
        std::error_code ec;
        // The error_code overload keeps remove_all from throwing inside a destructor.
        std::filesystem::remove_all(dir_, ec);
    }

    // Rewrites the configuration (another token, without the mixer when
    // asked) and has fxgate reload it.
    void reload(const std::string& token, bool withMixer) {
        writeConfig(token, withMixer);
        // writeConfig has closed the file by the time it returns, so fxgate sees the whole new
        // file; this does not wait for the reload to take effect, so callers must poll for the
        // change.
        kill(gateway_->pid(), SIGHUP);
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
        // The stop must come first: the image is written as fxsim stops, so reading it earlier
        // would not see the final memory.
        press1_->stop();
        return slurp(imagePath());
    }

  private:
    std::string imagePath() const { return dir_ + "/press1.json"; }

    void writeConfig(const std::string& token, bool withMixer) {
        // Opening the ofstream truncates the file on every call, and the file is flushed and
        // closed when c leaves scope; the setpoint tag accepts only 0 to 1500.
        std::ofstream c(dir_ + "/plant.toml");
        c << "[mqtt]\nport = " << broker_->port()
          << "\nprefix = \"webtest\"\nclient_id = \"fxgate-webtest\"\n\n"
          << "[http]\nlisten = \"127.0.0.1:0\"\ntoken = \"" << token << "\"\n\n"
          << "[[plc]]\nname = \"press1\"\nport = \"" << dir_
          << "/press1\"\nfamily = \"fx3u\"\npoll_ms = 100\n"
          << "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
          << "  [[plc.tag]]\n  name = \"blink\"\n  device = \"Y0\"\n"
          << "  [[plc.tag]]\n  name = \"setpoint\"\n  device = \"D100\"\n  type = \"int16\"\n"
          << "  writable = true\n  min = 0\n  max = 1500\n  unit = \"rpm\"\n"
          << "  description = \"Spindle speed set point\"\n"
          << "  [[plc.tag]]\n  name = \"pump\"\n  device = \"M10\"\n  writable = true\n\n";
        // Without the mixer only press1 is configured, so a reload with withMixer false removes a
        // PLC that fxgate is running.
        if (withMixer) {
            c << "[[plc]]\nname = \"mixer\"\nport = \"tcp://127.0.0.1:" << mixerPort_
              << "\"\nfamily = \"fx2n\"\npoll_ms = 200\ntimeout_ms = 300\n"
              << "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
              << "  [[plc.tag]]\n  name = \"temperature\"\n  device = \"D10\"\n  type = \"int16\"\n"
              << "  scale = 0.1\n  unit = \"°C\"\n  writable = true\n";
        }
    }

    std::string dir_;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::unique_ptr<zeltest::FxsimProcess> press1_;
    std::unique_ptr<Child> mixer_;
    std::unique_ptr<Child> gateway_;
    std::string url_;
    uint16_t mixerPort_ = 0;
};

// A plant of three PLCs with 400 tags each (fxsim over TCP, FX3U), served
// on a fixed loopback port so that a page keeps its address while fxgate is
// killed and started again. Values are exported to /metrics.
class BigPlant {
  public:
    // Used only to write the configuration: four named tags plus generated ones make 400 per PLC.
    static constexpr int kPlcs = 3;
    static constexpr int kTagsPerPlc = 400;
    static constexpr const char* kToken = "big-plant-token";

    BigPlant() {
        char tmpl[] = "/tmp/zelfx-webbig-XXXXXX";
        if (!mkdtemp(tmpl)) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = tmpl;
        broker_ = std::make_unique<zeltest::MosquittoProcess>();
        std::ofstream c(dir_ + "/plant.toml");
        // Fixed once here and written into plant.toml, so each startGateway binds the same
        // address.
        httpPort_ = zeltest::freeLoopbackPort();
        c << "[mqtt]\nport = " << broker_->port() << "\nprefix = \"big\"\n\n"
          << "[http]\nlisten = \"127.0.0.1:" << httpPort_ << "\"\ntoken = \"" << kToken
          << "\"\nexport_values = true\n\n";
        // Each PLC is its own fxsim on its own port; the configuration names them line1 to line3
        // while their directories are line0 to line2.
        for (int p = 0; p < kPlcs; ++p) {
            const uint16_t port = zeltest::freeLoopbackPort();
            plcs_.push_back(std::make_unique<Child>(
                std::vector<std::string>{FXSIM_PATH, "--profile", "fx3u", "--scan", "--tcp",
                                         std::to_string(port)},
                dir_ + "/line" + std::to_string(p)));
            // The same 5 s wait as for the mixer; a PLC that never listens leaves construction
            // going on.
            for (int i = 0; i < 250 && !zeltest::loopbackAccepts(port); ++i) {
                std::this_thread::sleep_for(20ms);
            }
            c << "[[plc]]\nname = \"line" << p + 1 << "\"\nport = \"tcp://127.0.0.1:" << port
              << "\"\nfamily = \"fx3u\"\npoll_ms = 500\ntimeout_ms = 300\n"
              << "  [[plc.tag]]\n  name = \"counter\"\n  device = \"D0\"\n  type = \"uint16\"\n"
              << "  [[plc.tag]]\n  name = \"level\"\n  device = \"D7000\"\n  type = \"float32\"\n"
              << "  unit = \"%\"\n  decimals = 1\n  min = 0\n  max = 100\n"
              << "  [[plc.tag]]\n  name = \"tick\"\n  device = \"M101\"\n"
              << "  [[plc.tag]]\n  name = \"temperature\"\n  device = \"D10\"\n  type = \"int16\"\n"
              << "  scale = 0.1\n  unit = \"°C\"\n  writable = true\n  min = -50\n  max = 150\n";
            // t starts at 4 because counter, level, tick and temperature take the first four
            // slots: t = 4 gives r104 on D104 and t = 399 gives r499 on D499; t = 50, 100, …, 350
            // are the seven tags shown in hex.
            for (int t = 4; t < kTagsPerPlc; ++t) {
                c << "  [[plc.tag]]\n  name = \"r" << 100 + t << "\"\n  device = \"D" << 100 + t
                  << "\"\n  type = \"uint16\"\n"
                  << (t % 50 == 0 ? "  format = \"hex\"\n" : "");
            }
        }
        // Closed explicitly so every tag is on disk before fxgate reads the file.
        c.close();
        startGateway();
    }

    // The same clean-exit checks as Plant's destructor, without the "runtime error:" check; fxgate
    // is reset before the PLCs and broker.
    ~BigPlant() {
        const int code = gateway_->stop();
        const std::string log = gateway_->err();
        EXPECT_EQ(code, 0) << log;
        EXPECT_EQ(log.find("Sanitizer"), std::string::npos) << log;
        gateway_.reset();
        plcs_.clear();
        broker_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // Waits up to 500 × 20 ms for the fixed port to accept, breaking off if fxgate exits; the
    // final check throws when nothing accepts. It can be called again after killGateway.
    void startGateway() {
        gateway_ = std::make_unique<Child>(
            std::vector<std::string>{FXGATE_PATH, dir_ + "/plant.toml"}, dir_ + "/fxgate");
        for (int i = 0; i < 500 && !zeltest::loopbackAccepts(httpPort_); ++i) {
            if (!gateway_->running()) {
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        if (!zeltest::loopbackAccepts(httpPort_)) {
            throw std::runtime_error("fxgate did not start serving HTTP:\n" + gateway_->err());
        }
    }
    // As a crash would: no last words.
    void killGateway() {
        // SIGKILL cannot be caught, so fxgate gets no chance to shut down; wait() returns once it
        // is gone, and startGateway can follow.
        gateway_->signal(SIGKILL);
        gateway_->wait();
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(httpPort_) + "/"; }
    uint16_t port() const { return httpPort_; }
    // at() throws std::out_of_range for an index outside 0 to kPlcs − 1.
    pid_t plcPid(int i) const { return plcs_.at(static_cast<size_t>(i))->pid(); }
    pid_t gatewayPid() const { return gateway_->pid(); }
    std::string gatewayLog() const { return gateway_->err(); }

  private:
    std::string dir_;
    uint16_t httpPort_ = 0;
    std::unique_ptr<zeltest::MosquittoProcess> broker_;
    std::vector<std::unique_ptr<Child>> plcs_;
    std::unique_ptr<Child> gateway_;
};

}  // namespace webtest
