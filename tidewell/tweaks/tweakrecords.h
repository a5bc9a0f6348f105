#pragma once
// The records of the OS layer's tweaks as they are kept in the state file,
// and back. Reading checks the shape and the ranges and throws a Portuguese
// text for anything else: the file is the user's to edit, so a record is
// never trusted to be what this program wrote.
#include "tidewell/os/linuxtuning.h"
#include "tidewell/os/registry.h"
#include "tidewell/os/services.h"
#include "tidewell/os/wintweaks.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <optional>
#include <string>
#include <vector>

namespace tw::records {

// Thrown text of a record that cannot be used.
inline constexpr char kUnreadable[] = "registro do ajuste ilegível no arquivo de estado";

QJsonObject toJson(const os::RegRecord& r); // {key, name, type, prev}
os::RegRecord regRecord(const QJsonValue& v);
QJsonArray toJson(const std::vector<os::RegRecord>& records);
std::vector<os::RegRecord> regRecords(const QJsonValue& v);

QJsonObject toJson(const os::ServiceRecord& r); // {svc, start, running}
os::ServiceRecord serviceRecord(const QJsonValue& v);

QJsonArray toJson(const std::vector<os::wintweaks::TcpRecord>& records); // {key, TcpAckFrequency, TCPNoDelay}
std::vector<os::wintweaks::TcpRecord> tcpRecords(const QJsonValue& v);

QJsonArray toJson(const std::vector<os::wintweaks::EeeRecord>& records); // {name, kw, prev}
std::vector<os::wintweaks::EeeRecord> eeeRecords(const QJsonValue& v);

// A DWORD or null ("ipver").
QJsonValue toJson(std::optional<std::uint32_t> dword);
std::optional<std::uint32_t> optionalDword(const QJsonValue& v);
// A whole number in [low, high] ("core_parking", "ntfs", a metric).
int integer(const QJsonValue& v, int low, int high);
std::string text(const QJsonValue& v);

// Linux: "power" {profile, governors: [{cpu, governor}]}, "tcp" [{name,
// prev}], "eee" [{iface}], "ipver" {existed}.
QJsonObject toJson(const os::linuxtuning::PowerRecord& r);
os::linuxtuning::PowerRecord linuxPowerRecord(const QJsonValue& v);
QJsonArray toJson(const std::vector<os::linuxtuning::SysctlRecord>& records);
std::vector<os::linuxtuning::SysctlRecord> sysctlRecords(const QJsonValue& v);
QJsonArray toJson(const std::vector<os::linuxtuning::EeeRecord>& records);
std::vector<os::linuxtuning::EeeRecord> linuxEeeRecords(const QJsonValue& v);
QJsonObject toJson(const os::linuxtuning::GaiRecord& r);
os::linuxtuning::GaiRecord gaiRecord(const QJsonValue& v);

} // namespace tw::records
