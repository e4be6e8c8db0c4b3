// The cost of one PIN check: the Argon2id derivation under the limits the program stores PINs with, then the
// opening of the sealed user data. Prints the median, the fastest and the slowest of the rounds in seconds.
//
//     build/bench/pincheck [ROUNDS]
#include "credentialstore.h"

#include <QByteArray>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const QString pin = QStringLiteral("4711");
    const QByteArray userData = QByteArray("ivan@example.test:Пароль:ёж 42").toBase64();
    const QByteArray mp = credentialstore::newRecord();
    const QByteArray sealed = credentialstore::seal(userData, credentialstore::deriveKey(pin, mp), mp);

    std::vector<double> seconds;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        QByteArray opened;
        if (!credentialstore::open(sealed, credentialstore::deriveKey(pin, mp), mp, &opened) || opened != userData) {
            std::fprintf(stderr, "pincheck: the PIN did not open the user data\n");
            return 1;
        }
        seconds.push_back(timer.nsecsElapsed() / 1e9);
    }
    std::sort(seconds.begin(), seconds.end());
    std::printf("PIN check (Argon2id, %u passes, %u MiB): median %.3f s, min %.3f s, max %.3f s over %d rounds\n",
                credentialstore::defaultLimits.operations, credentialstore::defaultLimits.memoryKiB / 1024,
                seconds[seconds.size() / 2], seconds.front(), seconds.back(), rounds);
    return 0;
}
