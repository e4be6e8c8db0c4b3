#pragma once

#include <QList>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QSize>
#include <QString>

class QWidget;

// The frameless window: where a press starts a drag, where a saved position puts it, the pages' header.
namespace window {

// The window is dragged by its top band, above this window-local y.
constexpr int dragBandHeight = 100;

// The nearest whole pixel, halves upwards.
QPoint wholePixel(const QPointF &position);

// Whether a press at this whole-pixel window-local position starts a drag.
bool startsDrag(const QPoint &position);

// The window's saved rectangle from the stored coordinates, texts that anyone who can write the settings file
// may have changed: anything but a whole number reads as 0, and a number farther out than any screen reaches
// reads as that bound, so that the rectangle's edges stay representable.
constexpr int maxSavedCoordinate = 1 << 24;
QRect savedGeometry(const QString &x, const QString &y, const QSize &size);

// The top-left for the window at its saved rectangle: unchanged when the rectangle meets a screen's available
// area, otherwise centred on the primary screen's, its top band inside it. A frameless window has no title
// bar that the window manager could move it by, so one left on a screen unplugged since would be out of reach.
QPoint placement(const QRect &saved, const QList<QRect> &available, const QRect &primary);

// The drop shadow under a page's white header.
void setHeaderShadow(QWidget *header);

} // namespace window
