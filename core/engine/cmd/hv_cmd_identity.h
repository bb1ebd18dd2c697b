#pragma once
// The identity-application module's command runner, which the interpreter's "orvkey_" rows call.
// The module lives above the engine (core/login/hv_orvkey_module.cpp defines this); the engine's
// library names the login library in its link interface, so a program that links the engine
// has it.

#include <cstdint>

#include "core/runtime/hv_json.h"

class HVCmdParser;

int32_t hv_cmd_identity_module(HVCmdParser* cmd, const char* name, const HVJSON& params,
                               HVJSONObject& result);
