/*
 * Runs the update page as a small state machine: setStatus stores the condition and emits
 * signalChangeStatus, whose slot draws the widgets for it. Results and button clicks enter through
 * the slots, move the status and leave as signals. A check starts the timer through
 * signalGetVersion, and slotVersions or the timeout ends it. newVersion and downloadFailed outlive
 * a status change and shape the offer drawn next.
 */
#include "checkerversion.h"

#include "constants.h"
#include "framecodec.h"
#include "ui_checkerversion.h"

#include <QMovie>

Q_LOGGING_CATEGORY(checker_version, "CHECKERVERSION")

CheckerVersion::CheckerVersion(QWidget *parent, QString title, QString installedVersion)
    : Page(parent), ui(std::make_unique<Ui::CheckerVersion>()), currentVersion(std::move(installedVersion))
{
    setUpForm(*ui, title, sizeWin, &CheckerVersion::signalClose);

    // The page owns the movie as its parent; QLabel::setMovie does not take ownership.
    movie = new QMovie(QStringLiteral(":/checkerversion/gear_progress.gif"), QByteArray(), this);
    movie->setScaledSize(QSize(58, 58));
    ui->pbar_load->setMaximum(100);

    setStatus(Idle);

    connect(ui->pb_remind, &QPushButton::clicked, this, &CheckerVersion::signalRemindLater);
    connect(ui->pb_update, &QPushButton::clicked, this, &CheckerVersion::slotClickedButtonUpdate);
    connect(this, &CheckerVersion::signalChangeStatus, this, &CheckerVersion::slotChangeStatus);

    // Every check ends: with the service's answer, or as failed once this runs out.
    versionCheckTimer.setSingleShot(true);
    versionCheckTimer.setInterval(versionCheckTimeoutMs);
    // Asking again while a check runs restarts the full wait.
    connect(this, &CheckerVersion::signalGetVersion, &versionCheckTimer, QOverload<>::of(&QTimer::start));
    connect(&versionCheckTimer, &QTimer::timeout, this, [this] {
        qCDebug(checker_version) << "NO ANSWER TO THE VERSION CHECK";
        emit signalVersionCheckFailed();
    });
}

// Defined here because unique_ptr needs the complete Ui::CheckerVersion to delete it.
CheckerVersion::~CheckerVersion() = default;

void CheckerVersion::setStatus(Condition condition)
{
    status = condition;
    emit signalChangeStatus();
}

void CheckerVersion::slotShow()
{
    // Setting the same status again emits the signal, which redraws the page.
    setStatus(status);
}

void CheckerVersion::slotChangeStatus()
{
    switch (status) {
    case NewVersion:
        conditionNewVersion();
        break;
    case Downloading:
        conditionDownloading();
        break;
    case UpdateFinished:
        conditionUpdateFinished();
        break;
    case Idle:
        break;
    }
}

void CheckerVersion::slotVersions(QString versions)
{
    const QStringList fields = frame::fields(versions);
    // Read before stop(), which would make it false. A bad message that no check was waiting for
    // is only logged, not reported as a failure.
    const bool asked = versionCheckTimer.isActive();
    versionCheckTimer.stop();
    if (fields.size() != 3) {
        qCDebug(checker_version) << "BAD MESSAGE";
        if (asked)
            emit signalVersionCheckFailed();
        return;
    }
    // The first field must name the installed version: with 1.0 installed, the fields 1.0, 1.1 and
    // 1 offer 1.1.
    if (fields.at(0) != currentVersion) {
        qCDebug(checker_version) << "BAD CURRENT VERSION";
        if (asked)
            emit signalVersionCheckFailed();
        return;
    }
    // A failed download counts against one version: the same one offered again keeps the failure
    // text, another clears it.
    if (fields.at(1) != newVersion)
        downloadFailed = false;
    newVersion = fields.at(1);
    // A flag that is not a number reads as 0, so nothing is offered.
    const uint flag = fields.at(2).toUInt(nullptr, 10);
    if (flag != 0)
        setStatus(NewVersion);
    emit signalNewVersion(flag != 0);
}

void CheckerVersion::slotClickedButtonUpdate()
{
    // One button serves three statuses: it starts the download, cancels it, or completes the
    // installation.
    switch (status) {
    case NewVersion:
        downloadFailed = false;
        emit signalUpdate();
        setStatus(Downloading);
        break;
    case Downloading:
        emit signalCancelDownload();
        setStatus(NewVersion);
        break;
    case UpdateFinished:
        emit signalCompleteUpdate();
        break;
    case Idle:
        break;
    }
}

void CheckerVersion::slotDownloadedSuccess()
{
    setStatus(UpdateFinished);
}

void CheckerVersion::slotDownloadedWrong()
{
    // Set before setStatus, because conditionNewVersion reads it during that call.
    downloadFailed = true;
    setStatus(NewVersion);
}

void CheckerVersion::slotDownloadProgress(QString percent)
{
    // A report arriving after a cancel would otherwise overwrite the version text, which shares
    // l_version with the percentage.
    if (status != Downloading)
        return;
    ui->pbar_load->setValue(int(percent.toUInt(nullptr, 10)));
    ui->l_version->setText(tr("Скачано") + QLatin1Char(' ') + percent + QLatin1Char('%'));
}

void CheckerVersion::conditionNewVersion()
{
    // Replacing the label's movie with a pixmap does not stop the movie itself.
    movie->stop();
    ui->l_img_gear->setPixmap(QPixmap(QStringLiteral(":/checkerversion/gear_refresh.png")));
    ui->l_alert->setText(downloadFailed ? tr("Обновление не скачано") : tr("Доступно обновление"));
    ui->l_version->setText(tr("Версия") + QLatin1Char(' ') + newVersion);
    ui->l_version_current->setText(tr("Текущая версия") + QLatin1Char(' ') + currentVersion);
    ui->l_version_current->show();
    ui->pbar_load->hide();
    ui->pb_update->setText(tr("Обновить"));
    ui->pb_update->show();
    ui->pb_remind->setText(tr("Напомнить позже"));
    ui->pb_remind->show();
}

void CheckerVersion::conditionDownloading()
{
    ui->l_img_gear->setMovie(movie);
    movie->start();
    ui->l_alert->setText(tr("Идёт обновление..."));
    ui->l_version->setText(tr("Скачано") + QStringLiteral(" 0%"));
    ui->l_version_current->hide();
    // Clears the value an earlier download may have left in the bar.
    ui->pbar_load->setValue(0);
    ui->pbar_load->show();
    ui->pb_update->setText(tr("Остановить"));
    ui->pb_update->show();
    ui->pb_remind->hide();
}

void CheckerVersion::conditionUpdateFinished()
{
    movie->stop();
    ui->l_img_gear->setPixmap(QPixmap(QStringLiteral(":/checkerversion/gear_tick.png")));
    ui->l_alert->setText(tr("Установлена актуальная версия"));
    ui->l_version->setText(tr("Версия") + QLatin1Char(' ') + newVersion);
    ui->l_version_current->hide();
    ui->pbar_load->setValue(100);
    ui->pbar_load->show();
    ui->pb_update->setText(tr("Завершить установку"));
    ui->pb_update->show();
    ui->pb_remind->hide();
}
