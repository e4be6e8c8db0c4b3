/*
 * Carries a sign-in from typed credentials to the service's verdict. Credentials accepted by the
 * login screen are held in memory, sealed under a newly chosen PIN and written to the settings
 * file; entering the PIN then reads them back, opens them and hands them to the device check,
 * whose status ends in signalSuccess, signalLogout or another PIN entry. Key derivation runs on a
 * pool thread, so results can arrive after the user has moved on: the shared counter work marks
 * those as stale. The pending flag and its timer likewise cover the wait for the service.
 */
#include "authorization.h"

#include "authentication.h"
#include "constants.h"
#include "controlchannel.h"
#include "master_pass.h"
#include "settingsfile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFutureWatcher>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent>

Q_LOGGING_CATEGORY(authorization, "AUTHORIZATION")

namespace {
const QString userGroup = QStringLiteral("user");
// The two values belong together: mp is the record the key is derived under, userdata the bytes
// sealed with that key. Renaming either key would cut existing installations off from their stored
// sign-in.
const QString keyMP = QStringLiteral("mp");
const QString keyUserData = QStringLiteral("userdata");
} // namespace

Authorization::Authorization(QWidget *parent, QString title, QString conf, QString, int lockMs)
    : QWidget(parent), settingsPath(QCoreApplication::applicationDirPath() + QDir::separator() + conf)
{
    setWindowTitle(title);
    setWindowFlags(Qt::FramelessWindowHint);
    setFixedSize(sizeWin);

    stackedWidget = new QStackedWidget(this);
    authentication = new Authentication(this, title, settingsPath, lockMs);
    masterPass = new MasterPass(this, title, settingsPath, lockMs);
    // The order of these two calls fixes the page numbers that setCurrentIndex() uses below: 0 for
    // the login, 1 for the PIN.
    stackedWidget->addWidget(authentication);
    stackedWidget->addWidget(masterPass);
    mainLayout = new QVBoxLayout;
    mainLayout->addWidget(stackedWidget);

    deviceCheckTimer.setSingleShot(true);
    deviceCheckTimer.setInterval(deviceCheckTimeoutMs);
    connect(&deviceCheckTimer, &QTimer::timeout, this, &Authorization::deviceCheckFailed);

    connect(this, &Authorization::signalLogout, authentication, &Authentication::slotClear);
    connect(this, &Authorization::signalNewVersion, authentication, &Authentication::signalNewVersion);
    connect(this, &Authorization::signalNewVersion, masterPass, &MasterPass::signalNewVersion);
    connect(authentication, &Authentication::signalSuccess, this, &Authorization::slotGoCreateMasterPass);
    connect(authentication, &Authentication::signalClose, this, &Authorization::signalClose);
    connect(authentication, &Authentication::signalGetUpdate, this, &Authorization::signalGetUpdate);
    connect(masterPass, &MasterPass::signalClose, this, &Authorization::signalClose);
    connect(masterPass, &MasterPass::signalCreatedMP, this, &Authorization::slotHashingAndSaveMP);
    connect(masterPass, &MasterPass::signalEnterMP, this, &Authorization::slotEnterMP);
    connect(masterPass, &MasterPass::signalGetUpdate, this, &Authorization::signalGetUpdate);
    // The user data of a sign-in lives until its sign-out.
    connect(this, &Authorization::signalLogout, this, [this] { credentialstore::wipe(userData); });

    mainLayout->setContentsMargins(0, 0, 0, 0);
    mainLayout->setSpacing(0);
    setLayout(mainLayout);
}

Authorization::~Authorization()
{
    credentialstore::wipe(userData);
}

void Authorization::inputAuthenticationData() const
{
    stackedWidget->setCurrentIndex(0);
    authentication->showEnter();
}

void Authorization::inputMasterPass()
{
    stackedWidget->setCurrentIndex(1);
    masterPass->showEnter();
    emit signalEnterPin();
}

void Authorization::createMasterPass()
{
    // Creating and entering a PIN share page 1; showCreate() or showEnter() selects which of the
    // two it offers.
    stackedWidget->setCurrentIndex(1);
    masterPass->showCreate();
}

void Authorization::slotShow()
{
    // Showing a screen again ends its busy state; what was being derived for it no longer counts.
    ++work;
    if (masterPass->isEmpty() || authentication->isEmpty())
        inputAuthenticationData();
    else
        inputMasterPass();
}

void Authorization::slotGoCreateMasterPass(QString text)
{
    // A derivation still running for an earlier PIN must not return now: its callback reads
    // userData when it finishes and would seal the new credentials under the old PIN.
    ++work;
    credentialstore::wipe(userData);
    userData = text.toUtf8();
    createMasterPass();
}

void Authorization::slotHashingAndSaveMP(QString pin)
{
    // One record serves the derivation, the sealing and the file. slotEnterMP hands the same bytes
    // to deriveKey and open, so a record made anew at any of these steps would not match the
    // sealed data.
    const QByteArray mp = credentialstore::newRecord(keyLimits);
    deriveThen(pin, mp, [this, mp](const credentialstore::Key &key) {
        if (!key) {
            qCDebug(authorization) << "KEY DERIVATION FAILED";
            createMasterPass();
            return;
        }
        if (!store(mp, credentialstore::seal(userData, key, mp))) {
            // Nothing stored: the next start would refuse this PIN. The user data stays for another try.
            createMasterPass();
            masterPass->setStatusWrong(tr("Не удалось сохранить PIN-код, попробуйте ещё раз"));
            return;
        }
        // Entering the new PIN once more recovers the user data from the file.
        credentialstore::wipe(userData);
        inputMasterPass();
    });
}

void Authorization::slotEnterMP(QString pin)
{
    // Raised before the kind is known, because the branches that end in wrongMP() without a
    // derivation must also make an earlier one stale.
    ++work;
    QByteArray mp;
    QByteArray stored;
    {
        SettingsFile user(settingsPath, userGroup);
        mp = user.value(keyMP, QByteArray()).toByteArray();
        stored = user.value(keyUserData, QByteArray()).toByteArray();
    }
    QByteArray plain;
    switch (credentialstore::kindOf(mp)) {
    case credentialstore::Kind::Current:
        // The callback works on the values read above rather than on the file, so the key is tried
        // on the sealed bytes that were stored beside its record.
        deriveThen(pin, mp, [this, mp, stored](const credentialstore::Key &key) {
            QByteArray opened;
            if (credentialstore::open(stored, key, mp, &opened))
                accept(opened);
            else
                masterPass->wrongMP();
        });
        return;
    case credentialstore::Kind::Legacy:
        // The earlier form is opened here and now, without a derivation on the pool; a PIN that
        // fails leaves the switch for the wrongMP() at the end.
        if (!credentialstore::openLegacy(mp, stored, pin, &plain))
            break;
        // An installation of the earlier form: the right PIN re-stores the user data sealed.
        {
            // The enclosing braces are required: C++ does not let the case labels below jump past
            // the initialisation of these locals.
            const QByteArray record = credentialstore::newRecord(keyLimits);
            // Wiped however this ends, also when the derivation turns out stale.
            std::shared_ptr<QByteArray> recovered(new QByteArray(std::move(plain)), [](QByteArray *bytes) {
                credentialstore::wipe(*bytes);
                delete bytes;
            });
            // std::function needs a copyable callable; sharing the pointer means its copies refer
            // to one plain buffer instead of multiplying the recovered data.
            deriveThen(pin, record, [this, record, recovered](const credentialstore::Key &key) {
                if (key) {
                    // A failed store keeps the earlier form, which this PIN still opens.
                    if (store(record, credentialstore::seal(*recovered, key, record)))
                        qCDebug(authorization) << "STORED IN THE NEW FORM";
                } else {
                    qCDebug(authorization) << "KEY DERIVATION FAILED";
                }
                // Comes last because accept() moves the bytes out, while seal() above still reads
                // them. It runs even without a key, since openLegacy has already proved the PIN
                // right.
                accept(*recovered);
            });
        }
        return;
    case credentialstore::Kind::Empty:
    case credentialstore::Kind::Damaged:
        break;
    }
    masterPass->wrongMP();
}

void Authorization::deriveThen(const QString &pin, const QByteArray &mp,
                               std::function<void(const credentialstore::Key &)> done)
{
    // With work at 0, slotEnterMP raises it to 1 and this line to 2, the ticket. If slotShow makes
    // it 3 before the key is ready, 2 no longer matches and done is not run.
    const quint64 ticket = ++work;
    auto *watcher = new QFutureWatcher<credentialstore::Key>(this);
    // The derivation runs on a pool thread while the busy overlay turns; the watcher reports back on this one.
    connect(watcher, &QFutureWatcher<credentialstore::Key>::finished, this,
            [this, watcher, ticket, done = std::move(done)] {
                const credentialstore::Key key = watcher->result();
                // Deferred because this lambda runs inside the watcher's own signal, and deleting
                // the watcher at once would destroy the connection that holds the lambda and done.
                watcher->deleteLater();
                if (ticket == work)
                    done(key);
            });
    // Set after the connect so that a quick finish is not missed. The pool thread gets its own
    // copies of pin and mp and touches no member, so work needs no lock.
    watcher->setFuture(QtConcurrent::run([pin, mp] { return credentialstore::deriveKey(pin, mp); }));
}

bool Authorization::store(const QByteArray &mp, const QByteArray &sealed)
{
    SettingsFile user(settingsPath, userGroup);
    // Both values go into a single commit, as neither is of use without the other.
    user.setValue(keyMP, mp);
    user.setValue(keyUserData, sealed);
    QString error;
    if (user.commit(&error))
        return true;
    qCDebug(authorization).noquote() << "PIN RECORD NOT STORED:" << error;
    return false;
}

void Authorization::accept(QByteArray &plain)
{
    // Assigning alone would let go of the old buffer with its bytes still in it.
    credentialstore::wipe(userData);
    userData = std::move(plain);
    masterPass->zeroingCounterWrongMP();
    // Flag and timer are set before the signal: a receiver connected directly may answer within
    // the emit, and setting them afterwards would leave a check pending that is already over.
    deviceCheckPending = true;
    deviceCheckTimer.start();
    emit signalCheckUID(userData);
}

void Authorization::slotStatusCheckUID(uchar status)
{
    deviceCheckPending = false;
    deviceCheckTimer.stop();
    if (status == channel::DeviceUnchecked) {
        // Nothing is known of the account: the sign-in stays as it is, and the PIN counts as right.
        qCDebug(authorization) << "DEVICE CHECK NOT MADE";
        ++work;
        inputMasterPass();
        masterPass->setStatusWrong(tr("Не удалось проверить устройство, попробуйте войти позже"));
        return;
    }
    if (status != channel::DeviceRefused) {
        // Only the part before the first zero byte is passed on, although the service was sent
        // everything: "ab\0cd" yields "ab", and data without a zero byte goes whole.
        const int zero = userData.indexOf('\0');
        emit signalSuccess(QString::fromUtf8(zero < 0 ? userData : userData.left(zero)));
        return;
    }
    // The direct connections made in the constructor clear the login screen and wipe userData
    // during this emit, so the message has to be set after it.
    emit signalLogout();
    authentication->setStatusWrong(tr("Вы достигли лимита запуска агентов, \nудалите установки в кабинете \nили "
                                      "используйте другие учётные данные"));
}

void Authorization::slotErrorConnection()
{
    // Without a check on its way the failure does not concern the sign-in, and the current screen
    // stays as it is.
    if (deviceCheckPending)
        deviceCheckFailed();
}

void Authorization::deviceCheckFailed()
{
    qCDebug(authorization) << "NO ANSWER TO THE DEVICE CHECK";
    deviceCheckPending = false;
    // The timer still runs when a channel failure led here; left running, it would report the same
    // check a second time.
    deviceCheckTimer.stop();
    ++work;
    inputMasterPass();
    masterPass->setStatusWrong(tr("Служба агента не отвечает, попробуйте ещё раз"));
}
