// X11 specifics, kept apart: Xlib's macros (Status, ButtonPress, ...) clash with our names.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace quor_lib::shell::gtk {

guint32 server_time(GtkWidget* window) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* w = gtk_widget_get_window(window);
    if (w != nullptr && GDK_IS_X11_WINDOW(w)) return gdk_x11_get_server_time(w);
#endif
    return GDK_CURRENT_TIME;
}

}  // namespace quor_lib::shell::gtk
