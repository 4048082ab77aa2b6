// The zelfx subcommands that speak in the PLC's own device names (D7000,
// M100, X17, TN5, D20.3) through the fxclient library, on serial ports and
// serial device servers (tcp://HOST:PORT). Gate addresses (DD0100) still go
// through the driver; isGateText tells the two apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands.h"

namespace zelfx {

// True for what is meant as a driver gate address: an access letter (P B W
// D L) in second place, e.g. DD0100, XP017, CL0200 — and QD0100, which the
// driver then refuses with its own message. Device names never have one
// there (D100, TN5, CS3, X17).
bool isGateText(std::string_view text);

// True for a device name, with or without ":TYPE" (D100, M8000:bool).
bool isDeviceText(std::string_view text);

// True for a port that only fxclient reaches (a device server).
bool isNetworkPort(std::string_view port);

struct DeviceReadOptions {
    std::string device;
    std::string type = "int16";  // fxclient type name; "bool" for bit devices by default
    bool typeGiven = false;
    uint32_t count = 1;  // > 1: that many elements from the device on, as a table
    bool csv = false;    // the table as CSV
};

struct DeviceWriteOptions {
    std::string device;
    std::vector<std::string> values;
    std::string type = "int16";
    bool typeGiven = false;
};

struct DevicePollOptions {
    std::vector<std::string> tags;  // DEVICE or DEVICE:TYPE
    int64_t intervalMs = 1000;
    int64_t cycles = 0;
};

int runDevicePing(const GlobalOptions& g);
// Remote RUN or STOP; without `yes` only says what it would do.
int runDeviceRunStop(const GlobalOptions& g, bool run, bool yes);
// True when the options name the computer link (every command then takes
// device names through fxclient).
bool usesComputerLink(const GlobalOptions& g);
// Computer link or MC protocol: device names only, no gate addresses.
bool namesDevicesOnly(const GlobalOptions& g);
int runDeviceRead(const GlobalOptions& g, const DeviceReadOptions& r);
int runDeviceWrite(const GlobalOptions& g, const DeviceWriteOptions& w);
int runDevicePoll(const GlobalOptions& g, const DevicePollOptions& p);

}  // namespace zelfx
