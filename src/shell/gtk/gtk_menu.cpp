// The application menu as a GtkMenuBar at the top of the main window: custom
// items report their id as a menu event, predefined items carry out their
// standard action on the backend's windows; accelerators go through the
// window's accel group.
#include <string>

#include "shell/gtk/gtk_backend.hpp"
#include "shell/gtk/gtk_window.hpp"

namespace talvo::shell::gtk {
namespace {

struct CustomAction {
  GtkBackend* backend;
  std::string id;
};

struct PredefinedAction {
  GtkBackend* backend;
  PredefinedKind kind;
  std::optional<AboutInfo> about;
};

void run_editing_command(GtkBackend& backend, const char* command) {
  if (auto w = backend.focused_window(); w && w->web_view())
    webkit_web_view_execute_editing_command(w->web_view(), command);
}

void perform(PredefinedAction& action) {
  GtkBackend& backend = *action.backend;
  auto focused = backend.focused_window();
  switch (action.kind) {
    case PredefinedKind::about: {
      AboutInfo info = action.about.value_or(AboutInfo{});
      // A later turn: the modal dialog's own loop must not run inside the
      // menu's activation.
      backend.post_to_main([&backend, info] {
        auto parent = backend.focused_window();
        run_about_dialog(parent ? parent->gtk_window() : nullptr, info);
      });
      return;
    }
    case PredefinedKind::services:
    case PredefinedKind::hide_others:
      return;  // no counterpart on this desktop; shown insensitive
    case PredefinedKind::hide:
      for (const auto& w : backend.windows()) w->iconify();
      return;
    case PredefinedKind::show_all:
      for (const auto& w : backend.windows()) {
        w->unminimize();
        w->show();
      }
      return;
    case PredefinedKind::quit:
      backend.request_exit(0);
      return;
    case PredefinedKind::close_window:
      if (focused) focused->close();
      return;
    case PredefinedKind::undo:
      return run_editing_command(backend, WEBKIT_EDITING_COMMAND_UNDO);
    case PredefinedKind::redo:
      return run_editing_command(backend, WEBKIT_EDITING_COMMAND_REDO);
    case PredefinedKind::cut:
      return run_editing_command(backend, WEBKIT_EDITING_COMMAND_CUT);
    case PredefinedKind::copy:
      return run_editing_command(backend, WEBKIT_EDITING_COMMAND_COPY);
    case PredefinedKind::paste:
      return run_editing_command(backend, WEBKIT_EDITING_COMMAND_PASTE);
    case PredefinedKind::select_all:
      return run_editing_command(backend, WEBKIT_EDITING_COMMAND_SELECT_ALL);
    case PredefinedKind::fullscreen:
      if (focused) focused->toggle_fullscreen();
      return;
    case PredefinedKind::minimize:
      if (focused) focused->iconify();
      return;
    case PredefinedKind::maximize:
      if (focused) focused->toggle_maximized();
      return;
  }
}

// The usual key of each editing action on this desktop.
std::optional<Accelerator> standard_accelerator(PredefinedKind kind) {
  switch (kind) {
    case PredefinedKind::undo:
      return Accelerator{true, false, false, "z"};
    case PredefinedKind::redo:
      return Accelerator{true, true, false, "z"};
    case PredefinedKind::cut:
      return Accelerator{true, false, false, "x"};
    case PredefinedKind::copy:
      return Accelerator{true, false, false, "c"};
    case PredefinedKind::paste:
      return Accelerator{true, false, false, "v"};
    case PredefinedKind::select_all:
      return Accelerator{true, false, false, "a"};
    default:
      return std::nullopt;
  }
}

void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const Accelerator& acc) {
  guint keyval = accelerator_keyval(acc.key);
  if (!keyval) return;
  int mods = 0;
  if (acc.primary) mods |= GDK_CONTROL_MASK;
  if (acc.shift) mods |= GDK_SHIFT_MASK;
  if (acc.alt) mods |= GDK_MOD1_MASK;
  gtk_widget_add_accelerator(item, "activate", accel, keyval, GdkModifierType(mods), GTK_ACCEL_VISIBLE);
}

GtkWidget* make_entry(GtkBackend& backend, const MenuEntry& entry, GtkAccelGroup* accel) {
  if (std::holds_alternative<Separator>(entry)) return gtk_separator_menu_item_new();
  if (const auto* custom = std::get_if<CustomItem>(&entry)) {
    // Labels are used verbatim: no mnemonics, so "_" stays a character.
    GtkWidget* item = gtk_menu_item_new_with_label(custom->label.c_str());
    gtk_widget_set_sensitive(item, custom->enabled);
    if (custom->accelerator)
      if (auto acc = parse_accelerator(*custom->accelerator)) add_accelerator(item, accel, *acc);
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                            auto* a = static_cast<CustomAction*>(p);
                            if (auto core = a->backend->core()) core->emit_menu_event(core, a->id);
                          }),
                          new CustomAction{&backend, custom->id},
                          +[](gpointer p, GClosure*) { delete static_cast<CustomAction*>(p); }, GConnectFlags(0));
    return item;
  }
  const auto& predefined = std::get<PredefinedItem>(entry);
  GtkWidget* item = gtk_menu_item_new_with_label(predefined.label.c_str());
  if (predefined.kind == PredefinedKind::services || predefined.kind == PredefinedKind::hide_others) {
    gtk_widget_set_sensitive(item, FALSE);
    return item;
  }
  if (auto acc = standard_accelerator(predefined.kind)) add_accelerator(item, accel, *acc);
  g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                          perform(*static_cast<PredefinedAction*>(p));
                        }),
                        new PredefinedAction{&backend, predefined.kind, predefined.about},
                        +[](gpointer p, GClosure*) { delete static_cast<PredefinedAction*>(p); }, GConnectFlags(0));
  return item;
}

// A widget's own direction is not passed to its children (they follow the
// toolkit-wide default), so labels and accelerator texts are set one by one.
void set_direction_deep(GtkWidget* widget, GtkTextDirection direction) {
  gtk_widget_set_direction(widget, direction);
  if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(
        GTK_CONTAINER(widget),
        +[](GtkWidget* child, gpointer dir) {
          set_direction_deep(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(dir)));
        },
        GINT_TO_POINTER(direction));
}

}  // namespace

guint accelerator_keyval(std::string_view key) {
  if (key.size() == 1) {
    // Letters are matched by their lower-case key value; the Shift modifier
    // says whether the upper case is meant.
    char c = g_ascii_tolower(key[0]);
    if (g_ascii_isprint(c)) return gdk_unicode_to_keyval(static_cast<guint32>(static_cast<unsigned char>(c)));
    return 0;
  }
  std::string name(key);
  guint keyval = gdk_keyval_from_name(name.c_str());
  if (keyval == GDK_KEY_VoidSymbol || keyval == 0) {
    for (char& c : name) c = g_ascii_tolower(c);
    keyval = gdk_keyval_from_name(name.c_str());
  }
  return keyval == GDK_KEY_VoidSymbol ? 0 : keyval;
}

GtkWidget* build_menu_bar(GtkBackend& backend, const MenuBar& bar, GtkAccelGroup* accel) {
  GtkTextDirection direction = bar.right_to_left ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR;
  GtkWidget* menubar = gtk_menu_bar_new();
  for (const Submenu& sub : bar.submenus) {
    GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_set_accel_group(GTK_MENU(menu), accel);
    for (const MenuEntry& entry : sub.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_entry(backend, entry, accel));
    // A submenu is not a child of its item, so it gets the direction apart.
    set_direction_deep(menu, direction);
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(menubar), top);
  }
  set_direction_deep(menubar, direction);
  return menubar;
}

}  // namespace talvo::shell::gtk
