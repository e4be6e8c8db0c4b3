#pragma once

#include <QtGlobal>

// Tests that bind the service's ports or touch system paths run only inside scripts/sandbox.
inline bool insideSandbox()
{
    return qEnvironmentVariableIsSet("DNSAGENT_SANDBOX");
}

#define REQUIRE_SANDBOX()                                                                                              \
    do {                                                                                                               \
        if (!insideSandbox())                                                                                          \
            QSKIP("runs only inside scripts/sandbox");                                                                 \
    } while (false)
