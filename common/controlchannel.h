#pragma once

#include <QLatin1String>
#include <QString>
#include <QtGlobal>

// The control channel's vocabulary, one for both programs, so that a word renamed on one side is renamed on
// the other. The words are those older peers speak: they stay as they are, byte for byte.
namespace channel {

namespace detail {
template <int N>
constexpr QLatin1String word(const char (&text)[N])
{
    return QLatin1String(text, N - 1);
}
} // namespace detail

// Desktop program to service.
constexpr QLatin1String getVersion = detail::word("GETVERSION");
constexpr QLatin1String cancelDownload = detail::word("CANCELDOWNLOAD");
constexpr QLatin1String update = detail::word("UPDATE");
constexpr QLatin1String completeUpdate = detail::word("COMPLETEUPDATE");
constexpr QLatin1String logout = detail::word("LOGOUT");
constexpr QLatin1String login = detail::word("LOGIN");
constexpr QLatin1String checkUID = detail::word("CHECKUID"); // with the user data

// Service to desktop program.
constexpr QLatin1String versions = detail::word("VERSIONS"); // installed, offered, newer-flag
constexpr QLatin1String downloadedSuccess = detail::word("DOWNLOADEDSUCCESS");
constexpr QLatin1String downloadedWrong = detail::word("DOWNLOADEDWRONG");
constexpr QLatin1String percent = detail::word("PERCENT");                       // with the progress
constexpr QLatin1String statusCheckNetwork = detail::word("STATUSCHECKNETWORK"); // with a StatusNetwork
constexpr QLatin1String statusCheckUID = detail::word("STATUSCHECKUID");         // with a DeviceCheck

// Between the word and each argument; empty fields are dropped when a message is read.
constexpr QLatin1Char separator('|');

// The codes of "STATUSCHECKNETWORK": what the service last found of the network and the cabinet.
enum StatusNetwork : qint32
{
    Available = 0,  // an interface is usable and the cabinet answered
    NoInternet = 1, // no interface is up, running and not the loopback
    NoCabinet = 2,  // an interface is usable, but the cabinet did not answer
};

// The codes of "STATUSCHECKUID": the device check's outcome. The desktop program takes any other code as
// registered.
enum DeviceCheck : quint8
{
    DeviceRefused = 0,    // the registration failed (the account's limit of agents)
    DeviceRegistered = 1, // registered and confirmed
    DeviceUnchecked = 3,  // the web API could not be asked, or the answer could not be stored: nothing is known
};

// The text of a message: the word, then the argument after a separator.
QString message(QLatin1String word, const QString &argument);

} // namespace channel
