#pragma once

// Test-side helpers for the headless KDE Plasma session that tests/wayland/with-kde.sh starts
// (KWin 5.27 and xdg-desktop-portal-kde 5.27): the screen-cast permission written into the
// permission store as the KDE portal keeps it, the session's processes by their PIDs, and the
// outputs as the session was started with them. The pointer moves through fakeinput.h; the
// portal's client is gnomehelpers.h's PortalCast, which any desktop's portal answers.

#include "wayland/gnomehelpers.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace kh {

// The outputs of with-kde.sh as it was started (KDE_OUTPUT, KDE_SCALE, KDE_OUTPUTS).
inline int outputScale() { return qEnvironmentVariableIntValue("KDE_SCALE") == 2 ? 2 : 1; }
inline int outputCount() { return qEnvironmentVariableIntValue("KDE_OUTPUTS") == 2 ? 2 : 1; }
inline QSize outputPixels()
{
    const QString v = qEnvironmentVariable("KDE_OUTPUT", QStringLiteral("1280x800"));
    return QSize(v.section(u'x', 0, 0).toInt(), v.section(u'x', 1, 1).toInt());
}
// KWin's virtual outputs stand side by side, each the size given in logical pixels; their
// device pixels are that times the scale.
inline QList<QRect> outputsLogical()
{
    QList<QRect> list;
    const QSize size = outputPixels();
    for (int i = 0; i < outputCount(); ++i)
        list.append(QRect(QPoint(i * size.width(), 0), size));
    return list;
}
// The KDE portal's name for an output: its logical position, "XxY".
inline QString outputId(const QRect &logical)
{
    return QStringLiteral("%1x%2").arg(logical.x()).arg(logical.y());
}

// The portal's restore data for `outputs`: a Qt 5 QDataStream of {"outputs": [ids]}.
inline QByteArray restorePayload(const QStringList &outputs)
{
    QVariantList ids;
    for (const QString &id : outputs)
        ids.append(id);
    QByteArray payload;
    QDataStream ds(&payload, QIODevice::WriteOnly);
    ds.setVersion(QDataStream::Qt_5_15);
    ds << QVariantMap{{QStringLiteral("outputs"), ids}};
    return payload;
}

// The entry for `uuidToken` in the permission store's "screencast" table as
// xdg-desktop-portal-kde 5.27 keeps it, so that a SelectSources with that restore token and
// persist mode 2 is granted with no dialog: app id "" may, and the sources are the outputs named
// (in that order).
inline bool seedScreenCastPermission(const QString &uuidToken, const QStringList &outputs, QString *error = nullptr)
{
    return gh::setScreenCastPermission(
        uuidToken, {QStringLiteral("KDE"), 1, QDBusVariant(restorePayload(outputs))}, error);
}

// The session's processes, by the PIDs with-kde.sh wrote: dbus-daemon pipewire wireplumber kwin
// xwayland permission-store portal-kde portal.
inline qint64 sessionPid(const QString &name) { return gh::pidFromFolder("VIZZOLEN_KDE_PIDS", name); }

} // namespace kh
