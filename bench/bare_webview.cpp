// The reference of the desktop benchmark: a bare GTK 3 window with one
// WebKitGTK web view showing a static page, nothing else. The window's role
// is "bare" so the benchmark can find it on the X server.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>bare</title>
<style>body{font:13px sans-serif;margin:16px;background:#f4f4f6;color:#222}
.row{padding:6px 0;border-bottom:1px solid #ddd}</style></head>
<body><h3>Hub</h3><div class="row">Up 5 min</div><div class="row">Telegram: polling</div>
<div class="row">Last crash: none</div><h3>Sleep</h3><div class="row">Normal</div>
<div class="row">Keep awake on AC power</div><div class="row">Quit</div></body></html>)";

} // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_role(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 320, 420);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_html(view, page, nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
