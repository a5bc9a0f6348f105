/*
 * Turns the OS layer's tweak records into JSON for the state file and parses them back. Every
 * reader goes through small helpers (object, array, string, boolean, whole) that throw kUnreadable
 * on a wrong type or an out-of-range number. A record therefore either parses completely or fails
 * before anything is restored. Writers store DWORDs as JSON doubles and a missing previous value
 * as null, which the readers turn back into monostate or nullopt.
 */
#include "tweakrecords.h"

#include <cmath>
#include <stdexcept>

namespace tw::records {
namespace {

[[noreturn]] void unreadable() {
  throw std::runtime_error(kUnreadable);
}

QJsonObject object(const QJsonValue& v) {
  if (!v.isObject())
    unreadable();
  return v.toObject();
}

QJsonArray array(const QJsonValue& v) {
  if (!v.isArray())
    unreadable();
  return v.toArray();
}

std::string string(const QJsonValue& v) {
  if (!v.isString())
    unreadable();
  return v.toString().toStdString();
}

bool boolean(const QJsonValue& v) {
  if (!v.isBool())
    unreadable();
  return v.toBool();
}

// NaN, infinities and fractions are refused; both bounds are inclusive. For example, with [0, 4],
// the value 3.0 passes while 3.5 and 5 throw.
double whole(const QJsonValue& v, double low, double high) {
  if (!v.isDouble())
    unreadable();
  const double d = v.toDouble();
  if (!std::isfinite(d) || d != std::floor(d) || d < low || d > high)
    unreadable();
  return d;
}

std::uint32_t dword(const QJsonValue& v) {
  // A JSON double holds every 32-bit value exactly, so after the range check the cast loses
  // nothing.
  return static_cast<std::uint32_t>(whole(v, 0, 4294967295.0));
}

QJsonValue toJson(const os::RegValue& v) {
  if (const auto* d = std::get_if<std::uint32_t>(&v))
    return static_cast<double>(*d);
  if (const auto* s = std::get_if<std::string>(&v))
    return QString::fromStdString(*s);
  // A monostate (no value before the tweak) is written as null, which regRecord reads back as
  // monostate.
  return QJsonValue::Null;
}

} // namespace

QJsonObject toJson(const os::RegRecord& r) {
  return {{"key", QString::fromStdString(r.key)},
          {"name", QString::fromStdString(r.name)},
          {"type", r.text ? QStringLiteral("REG_SZ") : QStringLiteral("REG_DWORD")},
          {"prev", toJson(r.prev)}};
}

os::RegRecord regRecord(const QJsonValue& v) {
  const QJsonObject o = object(v);
  os::RegRecord r;
  r.key = string(o.value("key"));
  r.name = string(o.value("name"));
  // Anything but "REG_SZ" is a DWORD record, as written by every version.
  r.text = o.value("type").toString() == u"REG_SZ";
  // Only the key must be non-empty; an empty value name is accepted.
  if (r.key.empty())
    unreadable();
  const QJsonValue prev = o.value("prev");
  // The record's type decides how "prev" must look. A REG_SZ record with a numeric prev, or a
  // DWORD record with a string prev, is unreadable.
  if (prev.isNull() || prev.isUndefined())
    r.prev = std::monostate{};
  else if (r.text)
    r.prev = string(prev);
  else
    r.prev = dword(prev);
  return r;
}

QJsonArray toJson(const std::vector<os::RegRecord>& records) {
  QJsonArray out;
  for (const os::RegRecord& r : records)
    out << toJson(r);
  return out;
}

std::vector<os::RegRecord> regRecords(const QJsonValue& v) {
  std::vector<os::RegRecord> out;
  // One bad element fails the whole list; no partial list is returned.
  for (const QJsonValue& e : array(v))
    out.push_back(regRecord(e));
  return out;
}

QJsonObject toJson(const os::ServiceRecord& r) {
  return {
      {"svc", QString::fromStdString(r.svc)}, {"start", static_cast<int>(r.start)}, {"running", r.running}};
}

os::ServiceRecord serviceRecord(const QJsonValue& v) {
  const QJsonObject o = object(v);
  os::ServiceRecord r;
  r.svc = string(o.value("svc"));
  // The start mode must be a whole number from 0 to 4.
  r.start = static_cast<std::uint32_t>(whole(o.value("start"), 0, 4));
  r.running = boolean(o.value("running"));
  // Emptiness is checked only after every field has parsed, so any wrong field throws the same
  // text.
  if (r.svc.empty())
    unreadable();
  return r;
}

QJsonArray toJson(const std::vector<os::wintweaks::TcpRecord>& records) {
  QJsonArray out;
  for (const auto& r : records)
    out << QJsonObject{{"key", QString::fromStdString(r.key)},
                       {"TcpAckFrequency", toJson(r.ackFrequency)},
                       {"TCPNoDelay", toJson(r.noDelay)}};
  return out;
}

std::vector<os::wintweaks::TcpRecord> tcpRecords(const QJsonValue& v) {
  std::vector<os::wintweaks::TcpRecord> out;
  for (const QJsonValue& e : array(v)) {
    const QJsonObject o = object(e);
    os::wintweaks::TcpRecord r;
    r.key = string(o.value("key"));
    // Each value may be null on its own, meaning it did not exist before the apply.
    r.ackFrequency = optionalDword(o.value("TcpAckFrequency"));
    r.noDelay = optionalDword(o.value("TCPNoDelay"));
    out.push_back(r);
  }
  return out;
}

QJsonArray toJson(const std::vector<os::wintweaks::EeeRecord>& records) {
  QJsonArray out;
  for (const auto& r : records)
    out << QJsonObject{{"name", QString::fromStdString(r.name)},
                       {"kw", QString::fromStdString(r.keyword)},
                       {"prev", QString::fromStdString(r.prev)}};
  return out;
}

std::vector<os::wintweaks::EeeRecord> eeeRecords(const QJsonValue& v) {
  std::vector<os::wintweaks::EeeRecord> out;
  for (const QJsonValue& e : array(v)) {
    const QJsonObject o = object(e);
    // All three fields must be strings; emptiness is not checked.
    out.push_back({string(o.value("name")), string(o.value("kw")), string(o.value("prev"))});
  }
  return out;
}

QJsonValue toJson(std::optional<std::uint32_t> d) {
  return d ? QJsonValue(static_cast<double>(*d)) : QJsonValue(QJsonValue::Null);
}

std::optional<std::uint32_t> optionalDword(const QJsonValue& v) {
  // A null member and a missing one (QJsonObject::value gives Undefined) both read as nullopt.
  if (v.isNull() || v.isUndefined())
    return std::nullopt;
  return dword(v);
}

int integer(const QJsonValue& v, int low, int high) {
  return static_cast<int>(whole(v, low, high));
}

std::string text(const QJsonValue& v) {
  return string(v);
}

QJsonObject toJson(const os::linuxtuning::PowerRecord& r) {
  QJsonArray governors;
  for (const auto& g : r.governors)
    governors << QJsonObject{{"cpu", QString::fromStdString(g.cpu)},
                             {"governor", QString::fromStdString(g.governor)}};
  return {{"profile", QString::fromStdString(r.profile)}, {"governors", governors}};
}

os::linuxtuning::PowerRecord linuxPowerRecord(const QJsonValue& v) {
  const QJsonObject o = object(v);
  os::linuxtuning::PowerRecord r;
  r.profile = string(o.value("profile"));
  // The "governors" array is required even when the record has no CPUs in it.
  for (const QJsonValue& e : array(o.value("governors"))) {
    const QJsonObject g = object(e);
    r.governors.push_back({string(g.value("cpu")), string(g.value("governor"))});
  }
  return r;
}

QJsonArray toJson(const std::vector<os::linuxtuning::SysctlRecord>& records) {
  QJsonArray out;
  for (const auto& r : records)
    out << QJsonObject{{"name", QString::fromStdString(r.name)}, {"prev", QString::fromStdString(r.prev)}};
  return out;
}

std::vector<os::linuxtuning::SysctlRecord> sysctlRecords(const QJsonValue& v) {
  std::vector<os::linuxtuning::SysctlRecord> out;
  for (const QJsonValue& e : array(v)) {
    const QJsonObject o = object(e);
    out.push_back({string(o.value("name")), string(o.value("prev"))});
  }
  return out;
}

QJsonArray toJson(const std::vector<os::linuxtuning::EeeRecord>& records) {
  QJsonArray out;
  for (const auto& r : records)
    out << QJsonObject{{"iface", QString::fromStdString(r.iface)}};
  return out;
}

std::vector<os::linuxtuning::EeeRecord> linuxEeeRecords(const QJsonValue& v) {
  std::vector<os::linuxtuning::EeeRecord> out;
  for (const QJsonValue& e : array(v))
    out.push_back({string(object(e).value("iface"))});
  return out;
}

QJsonObject toJson(const os::linuxtuning::GaiRecord& r) {
  return {{"existed", r.existed}};
}

// Only "existed" is read; other members are ignored.
os::linuxtuning::GaiRecord gaiRecord(const QJsonValue& v) {
  return {boolean(object(v).value("existed"))};
}

} // namespace tw::records
