// A test app in C++ that keeps its state in cpp_state.h. Each init counts itself in both places
// and logs "v<CPP_APP_VERSION> inits=<inline static> tally=<template static>", so a test reads
// from the log hub which code ran and whether another app's inits were counted too.
#include <string>

#include "cpp_state.h"
#include "velkor_app.h"

#ifndef CPP_APP_VERSION
#define CPP_APP_VERSION 1
#endif

extern "C" {

uint32_t velkor_app_abi_version(void) { return VELKOR_APP_ABI_VERSION; }

int32_t velkor_app_init(const HostApi* api, const uint8_t*, size_t) {
  ++inits_seen();
  ++Tally<int>::value;
  const std::string line = "v" + std::to_string(CPP_APP_VERSION) +
                           " inits=" + std::to_string(inits_seen()) +
                           " tally=" + std::to_string(Tally<int>::value);
  api->log(api->ctx, VELKOR_LOG_INFO, reinterpret_cast<const uint8_t*>(line.data()), line.size());
  return 0;
}

void velkor_app_on_event(const uint8_t*, size_t) {}

void velkor_app_shutdown(void) {}
}
