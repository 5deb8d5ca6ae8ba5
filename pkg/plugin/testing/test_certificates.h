// A throw-away certificate authority and a "localhost" server certificate for the app's tests of
// HTTPS upstreams: the host emulator's own (`GenerateTestCertificates`), reached through this
// folder like every other part of the emulator.
#pragma once

#include "tools/devhost/test_ca.h"
