/*
 * Works out where the window goes and what drags it, and gives page headers their shadow. The
 * functions keep no state; savedGeometry turns stored texts into the kind of rectangle that
 * placement checks.
 */
#include "window.h"

#include <QGraphicsDropShadowEffect>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace window {

QPoint wholePixel(const QPointF &position)
{
    // Floor after adding 0.5 takes -2.5 to -2, where std::round would give -3.
    return QPoint(int(std::floor(position.x() + 0.5)), int(std::floor(position.y() + 0.5)));
}

bool startsDrag(const QPoint &position)
{
    return position.y() < dragBandHeight;
}

QRect savedGeometry(const QString &x, const QString &y, const QSize &size)
{
    const auto coordinate = [](const QString &text) {
        bool ok = false;
        const qlonglong value = text.toLongLong(&ok);
        return ok ? int(std::clamp<qlonglong>(value, -maxSavedCoordinate, maxSavedCoordinate)) : 0;
    };
    return QRect(QPoint(coordinate(x), coordinate(y)), size);
}

QPoint placement(const QRect &saved, const QList<QRect> &available, const QRect &primary)
{
    if (std::any_of(available.begin(), available.end(), [&](const QRect &area) { return area.intersects(saved); }))
        return saved.topLeft();
    QRect centred(QPoint(0, 0), saved.size());
    centred.moveCenter(primary.center());
    // A window larger than the screen centres to a negative offset: 1200 high on 800 starts near
    // -200, so the maximum holds it at the screen's edge.
    return QPoint(std::max(centred.left(), primary.left()), std::max(centred.top(), primary.top()));
}

void setHeaderShadow(QWidget *header)
{
    auto *shadow = new QGraphicsDropShadowEffect(header);
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 0.1);
    header->setGraphicsEffect(shadow);
}

} // namespace window
