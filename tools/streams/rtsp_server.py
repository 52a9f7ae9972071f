#!/usr/bin/python3
"""Serves one H.264 MP4 file over RTSP on 127.0.0.1 for tests and demos.

Usage: /usr/bin/python3 tools/streams/rtsp_server.py CLIP.mp4 PORT [MOUNT]

The clip is sent as it is (no re-encoding), paced in real time, to every
client at rtsp://127.0.0.1:PORT/MOUNT (MOUNT defaults to "live"); each client
gets the clip from its start, and the stream ends with the clip. For a long
stream, repeat a short clip without re-encoding first:
    ffmpeg -stream_loop 20 -i clip.mp4 -c copy long.mp4
Needs Debian's python3-gi, gir1.2-gst-rtsp-server-1.0 and the GStreamer
base/good/bad plugins (tools/setup.sh installs them). Prints one "ready" line
once it listens. Stop it with SIGTERM or SIGKILL.
"""
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import GLib, Gst, GstRtspServer  # noqa: E402


def main():
    if len(sys.argv) < 3:
        sys.stderr.write(__doc__)
        return 2
    clip, port = sys.argv[1], sys.argv[2]
    mount = sys.argv[3] if len(sys.argv) > 3 else "live"
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(port))
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_shared(False)
    location = clip.replace("\\", "\\\\").replace('"', '\\"')
    factory.set_launch(
        '( filesrc location="%s" ! qtdemux ! h264parse config-interval=-1 '
        "! rtph264pay name=pay0 pt=96 )" % location)
    server.get_mount_points().add_factory("/" + mount, factory)
    if server.attach(None) == 0:
        sys.stderr.write("cannot listen on 127.0.0.1:%s\n" % port)
        return 1
    main_loop = GLib.MainLoop()
    for sig in (signal.SIGINT, signal.SIGTERM):
        GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, sig, main_loop.quit)
    print("RTSP server ready at rtsp://127.0.0.1:%s/%s" % (port, mount), flush=True)
    main_loop.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
