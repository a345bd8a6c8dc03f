// One icon in the desktop's notification area (system tray), over
// QSystemTrayIcon. It keeps the shown picture and tip in step with Icon and
// Tip and turns the user's clicks into events or into its popup menu.
#pragma once
#include <QIcon>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>
#include <functional>
#include <memory>

#include "app/timer.h"

class QDBusServiceWatcher;
class QMenu;

namespace mavik {

class TTrayIcon : public QObject {
  Q_OBJECT
 public:
  // The icon is not in the tray until ShowInTray.
  explicit TTrayIcon(QObject* owner = nullptr);
  ~TTrayIcon() override;  // takes the icon out of the tray

  // The picture. An empty icon shows a stock icon instead, never an empty slot.
  const QIcon& Icon() const { return icon_; }
  void SetIcon(const QIcon& icon);

  // The tool tip. Setting the empty text leaves the tip shown as it was.
  const QString& Tip() const { return tip_; }
  void SetTip(const QString& tip);

  // Shown on the right button; not owned. Without a menu the right button
  // raises OnClick like the others.
  QMenu* PopupMenu() const { return popupMenu_; }
  void SetPopupMenu(QMenu* menu);

  // Events, Sender being this tray icon. A left or middle click raises
  // OnClick, a double click OnDblClick; the right button pops up PopupMenu.
  // Qt reports no mouse move, button down or button up over a tray icon, so
  // there are no OnMouseMove, OnMouseDown or OnMouseUp events.
  TNotifyEvent OnClick;
  TNotifyEvent OnDblClick;

  // Puts the icon in the tray. When the desktop has no tray yet (the panel
  // often starts after the programs of the session) the icon waits and shows
  // as soon as one appears, an X11 (XEmbed) tray or a StatusNotifierItem
  // host alike; it also comes back when the panel restarts.
  void ShowInTray();
  // Takes the icon out of the tray and stops waiting for one.
  void RemoveFromTray();

  // True between ShowInTray and RemoveFromTray.
  bool Wanted() const { return wanted_; }
  // True once the icon has been handed to a tray, which Qt then keeps it in
  // (a restarted panel included).
  bool InTray() const;

  // The tip as the platform gets it: whole when limit is 0, otherwise cut to
  // at most limit UTF-16 units at a character (grapheme) boundary.
  static QString FitTip(const QString& tip, int limit);
  // tip in a form that every tray shows as it stands, whether it takes the
  // tip as plain text (Windows, StatusNotifierItem hosts) or reads what looks
  // like HTML as markup (Qt's own tip window on an XEmbed tray): an invisible
  // word joiner (U+2060) follows each "<" and "&", so that no tag or entity
  // can start there. Text without them is unchanged.
  static QString LiteralTip(const QString& tip);
  // The platform's tip length limit in UTF-16 units; 0 when it has none.
  static int PlatformTipLimit();

  // The Qt icon behind this component (a view, for tests and diagnostics),
  // with the picture, tip and menu set so far. It is made when a tray is
  // found, or at this call when none has been found yet.
  QSystemTrayIcon* SystemTrayIcon() const;

  // How the presence of a tray is tested; tests replace it.
  std::function<bool()> TrayAvailable = &TTrayIcon::TrayHostPresent;

  // True when the desktop has a tray: a StatusNotifierItem host registered
  // with the service org.kde.StatusNotifierWatcher on the session bus, or on
  // X11 an XEmbed tray manager (the owner of _NET_SYSTEM_TRAY_Sn); elsewhere
  // QSystemTrayIcon::isSystemTrayAvailable(). It asks without a Qt tray
  // icon: Qt chooses between the D-Bus tray and the X11 one once, when the
  // process makes its first tray icon, so that icon is only made once a
  // tray is there.
  static bool TrayHostPresent();

 signals:
  // The picture or the tip changed.
  void Changed();

 private:
  void Activated(QSystemTrayIcon::ActivationReason reason);
  void PollTray();
  void PushIcon() const;
  // The Qt icon, made with the current picture, tip and menu when missing.
  QSystemTrayIcon& Tray() const;

  mutable std::unique_ptr<QSystemTrayIcon> tray_;
  // Polls at once when the StatusNotifierItem watcher service appears.
  std::unique_ptr<QDBusServiceWatcher> watcher_;
  QTimer poll_;
  QIcon icon_;
  QString tip_;
  QMenu* popupMenu_ = nullptr;
  bool wanted_ = false;
};

}  // namespace mavik
