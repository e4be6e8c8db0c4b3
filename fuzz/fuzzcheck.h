#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <QByteArray>
#include <QString>

#include <cstdio>
#include <cstdlib>

// A property every input must keep: a broken one aborts, and libFuzzer saves the input that broke it.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);                      \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)

namespace fuzzinput {

inline QByteArray bytes(FuzzedDataProvider &data, size_t maxLength)
{
    const std::string taken = data.ConsumeRandomLengthString(maxLength);
    return QByteArray(taken.data(), int(taken.size()));
}

inline QByteArray rest(FuzzedDataProvider &data)
{
    const std::string taken = data.ConsumeRemainingBytesAsString();
    return QByteArray(taken.data(), int(taken.size()));
}

// Text as the programs get it from a file or the network: UTF-8 bytes, any of them malformed.
inline QString text(FuzzedDataProvider &data, size_t maxLength)
{
    return QString::fromUtf8(bytes(data, maxLength));
}

} // namespace fuzzinput
