#pragma once

#include "platform/portal/streamFrame.h"

#include <QList>
#include <QRect>

namespace portal {

// Gives each stream that came without a place on the desktop the place of a monitor the X
// side knows. `screens`: the X screen's monitors in its device pixels (root window
// coordinates), as Qt lists them. Streams that came with a place keep it. False when the
// streams cannot be placed surely; `streams` is left as it was then.
bool placeStreams(QList<SharedMonitor> &streams, const QList<QRect> &screens);

} // namespace portal
