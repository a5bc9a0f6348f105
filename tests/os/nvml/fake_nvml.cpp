// Fake of the GPU management library for tests: the entry points the power
// limit tweak resolves, with behaviour read from a file (see fake_nvml.h).
// Built in variants that leave out some exports:
//   FAKE_NVML_NO_SET          no nvmlDeviceSetPowerManagementLimit (mandatory)
//   FAKE_NVML_MANDATORY_ONLY  no count and no constraints entry points (optional)
#include "fake_nvml.h"

namespace {

tw::fakenvml::Config g_config;
unsigned g_limit = 0;
int g_device = 0; // its address is the one device handle

int result(const char* key) {
  const auto it = g_config.find(key);
  return it == g_config.end() ? 0 : static_cast<int>(it->second);
}

bool isDevice(void* device) {
  return device == &g_device;
}

} // namespace

extern "C" {

int nvmlInit_v2() {
  g_config = tw::fakenvml::readConfig();
  g_limit = static_cast<unsigned>(g_config["limit"]);
  tw::fakenvml::logCall("init");
  return result("init");
}

int nvmlShutdown() {
  tw::fakenvml::logCall("shutdown");
  return result("shutdown");
}

#ifndef FAKE_NVML_MANDATORY_ONLY
int nvmlDeviceGetCount_v2(unsigned* count) {
  tw::fakenvml::logCall("count");
  if (!count)
    return 2;
  *count = static_cast<unsigned>(g_config["count"]);
  return result("getcount");
}

int nvmlDeviceGetPowerManagementLimitConstraints(void* device, unsigned* minLimit, unsigned* maxLimit) {
  tw::fakenvml::logCall("constraints");
  if (!isDevice(device) || !minLimit || !maxLimit)
    return 2;
  *minLimit = static_cast<unsigned>(g_config["min"]);
  *maxLimit = static_cast<unsigned>(g_config["max"]);
  return result("constraints");
}
#endif

int nvmlDeviceGetHandleByIndex_v2(unsigned index, void** device) {
  tw::fakenvml::logCall("handle " + std::to_string(index));
  if (!device || index >= static_cast<unsigned>(g_config["count"]))
    return 2;
  if (const int rc = result("handle"))
    return rc;
  *device = &g_device;
  return 0;
}

int nvmlDeviceGetPowerManagementLimit(void* device, unsigned* limit) {
  tw::fakenvml::logCall("get");
  if (!isDevice(device) || !limit)
    return 2;
  if (const int rc = result("get"))
    return rc;
  *limit = g_limit;
  return 0;
}

#ifndef FAKE_NVML_NO_SET
int nvmlDeviceSetPowerManagementLimit(void* device, unsigned limit) {
  tw::fakenvml::logCall("set " + std::to_string(limit));
  if (!isDevice(device))
    return 2;
  if (const int rc = result("set"))
    return rc;
  g_limit = limit;
  return 0;
}
#endif
}
