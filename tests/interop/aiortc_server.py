#!/usr/bin/python3
"""A one-client server of the room protocol on aiortc, a WebRTC stack written apart from libwebrtc.

It starts `pelorix-demo --url ... --token ...` against itself and checks what a production server
needs of a client: the client's camera decodes at the size it announced, its microphone decodes
(Opus) and is not silent, its user packet carries its own sid, and it receives this server's video,
audio and user packet. Signalling is the protocol's WebSocket with binary protobuf messages: the
join response, the subscriber offer (one video and one audio track of a remote participant, and the
server's "_reliable" and "_lossy" data channels), the answer to the client's publisher offer, ICE
candidates trickled both ways (this server's are taken out of its descriptions and sent apart).

aiortc does not receive simulcast: its answer has no simulcast attribute, which declines it, so the
client sends a single layer.

Usage: aiortc_server.py --demo PATH --protos DIR [--timeout SECONDS]
Exit status: 0 when every check passed, 1 when one failed, 77 when aiortc is not installed.
Loopback only: ICE uses 127.0.0.1 host candidates and no STUN server.
"""

import argparse
import asyncio
import fractions
import json
import math
import os
import re
import signal
import sys

try:
    import aioice.ice
    import av
    import numpy
    import websockets
    from aiortc import RTCPeerConnection, RTCSessionDescription, RTCConfiguration
    from aiortc.mediastreams import MediaStreamError, MediaStreamTrack
    from aiortc.sdp import candidate_from_sdp, candidate_to_sdp
except ImportError as error:  # pragma: no cover - depends on the machine
    print(f"SKIP: the interop test needs python3-aiortc and python3-websockets ({error})")
    sys.exit(77)

PARTICIPANT_SID = "PA_client"
REMOTE_SID = "PA_aiortc"
VIDEO_SID = "TR_aiortc_video"
AUDIO_SID = "TR_aiortc_audio"
SERVER_VIDEO = (320, 240)
SERVER_PACKET = b"hello from the aiortc server"
CLIENT_PACKET = "hello from pelorix-demo"

# Only the loopback interface: aioice leaves 127.0.0.1 out of its host candidates by default.
aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"] if use_ipv4 else []


class ToneTrack(MediaStreamTrack):
    """440 Hz at a third of full scale, 48 kHz mono, 20 ms frames."""

    kind = "audio"

    def __init__(self):
        super().__init__()
        self._samples = 0
        self._start = None

    async def recv(self):
        loop = asyncio.get_running_loop()
        if self._start is None:
            self._start = loop.time()
        count = 960
        wait = self._start + self._samples / 48000 - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        t = (numpy.arange(count) + self._samples) / 48000
        samples = (numpy.sin(2 * math.pi * 440 * t) * 10000).astype(numpy.int16)
        frame = av.AudioFrame.from_ndarray(samples.reshape(1, -1), format="s16", layout="mono")
        frame.sample_rate = 48000
        frame.pts = self._samples
        frame.time_base = fractions.Fraction(1, 48000)
        self._samples += count
        return frame


class ColourTrack(MediaStreamTrack):
    """A moving colour bar on orange, 320x240 at 15 frames/s."""

    kind = "video"

    def __init__(self):
        super().__init__()
        self._count = 0
        self._start = None

    async def recv(self):
        loop = asyncio.get_running_loop()
        if self._start is None:
            self._start = loop.time()
        wait = self._start + self._count / 15 - loop.time()
        if wait > 0:
            await asyncio.sleep(wait)
        width, height = SERVER_VIDEO
        image = numpy.zeros((height, width, 3), numpy.uint8)
        image[:, :] = (255, 128, 0)
        x = (self._count * 8) % width
        image[:, x : x + 16] = (255, 255, 255)
        frame = av.VideoFrame.from_ndarray(image, format="rgb24")
        frame.pts = self._count * 6000
        frame.time_base = fractions.Fraction(1, 90000)
        self._count += 1
        return frame


def strip_candidates(sdp):
    """The description without its candidate lines, and the candidates as (mid, index, line)."""
    lines = sdp.replace("\r\n", "\n").split("\n")
    kept, candidates = [], []
    index, mid = -1, None
    for line in lines:
        if line.startswith("m="):
            index += 1
            mid = None
        elif line.startswith("a=mid:"):
            mid = line[len("a=mid:") :]
        if line.startswith("a=candidate:"):
            candidates.append((index, line[2:]))
            continue
        if line.startswith("a=end-of-candidates"):
            continue
        kept.append(line)
    mids = [None] * (index + 1)
    index = -1
    for line in kept:
        if line.startswith("m="):
            index += 1
        elif line.startswith("a=mid:"):
            mids[index] = line[len("a=mid:") :]
    return "\r\n".join(l for l in kept if l) + "\r\n", [(mids[i], i, c) for i, c in candidates]


class Checks:
    def __init__(self):
        self.announced = {}  # cid -> AddTrackRequest
        self.video_sizes = {}  # (width, height) -> frames decoded
        self.audio_frames = 0
        self.audio_loud_frames = 0
        self.audio_codec = None
        self.client_packets = []  # (channel label, UserPacket)
        self.demo_lines = []
        self.changed = asyncio.Event()

    def note(self):
        self.changed.set()

    def camera_sizes(self):
        sizes = set()
        for request in self.announced.values():
            if request.type == pb_models.VIDEO:
                sizes.add((request.width, request.height))
                sizes.update((layer.width, layer.height) for layer in request.layers)
        return sizes

    def results(self):
        announced = self.camera_sizes()
        decoded = {size for size, frames in self.video_sizes.items() if frames >= 10}
        received = [line for line in self.demo_lines if "receiving from " in line]
        server_video = f"{SERVER_VIDEO[0]}x{SERVER_VIDEO[1]}"
        return {
            "the client announced a camera track": bool(announced),
            "the client's camera decodes at an announced size (10 frames)": bool(decoded) and decoded <= announced,
            "the client's microphone decodes as Opus": self.audio_codec == "opus" and self.audio_frames >= 50,
            "the client's microphone is not silent": self.audio_loud_frames >= 25,
            "the client's user packet carries its sid": any(
                p.participant_sid == PARTICIPANT_SID and p.payload == CLIENT_PACKET.encode()
                for _, p in self.client_packets
            ),
            "the client receives the server's video": any(
                server_video in line and not re.search(r" 0\.0 frames/s", line) for line in received
            ),
            "the client receives the server's audio": any(
                re.search(r"audio \"[^\"]*\" [1-9][0-9.]* kbit/s", line) for line in received
            )
            and any(re.search(r"audio played out: (?!0\.0 of)[0-9.]+ of", line) for line in self.demo_lines),
            "the client receives the server's user packet": any(
                SERVER_PACKET.decode() in line and "received data" in line for line in self.demo_lines
            ),
        }

    def passed(self):
        return all(self.results().values())


async def consume(track, checks):
    try:
        while True:
            frame = await track.recv()
            if track.kind == "video":
                size = (frame.width, frame.height)
                checks.video_sizes[size] = checks.video_sizes.get(size, 0) + 1
            else:
                # aiortc's Opus decoder gives 48 kHz; its G.711 decoders 8 kHz.
                checks.audio_codec = "opus" if frame.sample_rate == 48000 else f"{frame.sample_rate} Hz audio"
                samples = frame.to_ndarray().astype(numpy.float64)
                rms = math.sqrt(float(numpy.mean(samples * samples))) if samples.size else 0.0
                checks.audio_frames += 1
                if rms > 300:  # about -40 dBFS
                    checks.audio_loud_frames += 1
            checks.note()
    except MediaStreamError:
        pass


class Session:
    def __init__(self, socket, checks):
        self.socket = socket
        self.checks = checks
        config = RTCConfiguration(iceServers=[])
        self.subscriber = RTCPeerConnection(config)
        self.publisher = RTCPeerConnection(config)
        self.pending = {pb_rtc.PUBLISHER: [], pb_rtc.SUBSCRIBER: []}  # candidates before a description
        self.added = {pb_rtc.PUBLISHER: asyncio.Event(), pb_rtc.SUBSCRIBER: asyncio.Event()}
        self.ready = {pb_rtc.PUBLISHER: False, pb_rtc.SUBSCRIBER: False}
        self.reliable = None
        self.tasks = []

        @self.publisher.on("track")
        def on_track(track):
            self.tasks.append(asyncio.ensure_future(consume(track, checks)))

        @self.publisher.on("datachannel")
        def on_channel(channel):
            @channel.on("message")
            def on_message(message):
                packet = pb_models.DataPacket()
                try:
                    packet.ParseFromString(message if isinstance(message, bytes) else message.encode())
                except Exception:
                    print(f"server: undecodable packet on {channel.label}")
                    return
                if packet.WhichOneof("value") == "user":
                    print(f"server: user packet on {channel.label} from sid '{packet.user.participant_sid}'")
                    checks.client_packets.append((channel.label, packet.user))
                    checks.note()

    async def send(self, response):
        await self.socket.send(response.SerializeToString())

    async def trickle_out(self, target, candidates):
        for mid, index, line in candidates:
            response = pb_rtc.SignalResponse()
            response.trickle.target = target
            response.trickle.candidateInit = json.dumps({"candidate": line, "sdpMid": mid, "sdpMLineIndex": index})
            await self.send(response)

    async def add_candidate(self, pc, init):
        text = init.get("candidate", "")
        if not text:
            return
        candidate = candidate_from_sdp(text.split(":", 1)[1] if text.startswith("candidate:") else text)
        candidate.sdpMid = init.get("sdpMid")
        candidate.sdpMLineIndex = init.get("sdpMLineIndex")
        await pc.addIceCandidate(candidate)

    async def flush(self, target):
        pc = self.subscriber if target == pb_rtc.SUBSCRIBER else self.publisher
        for init in self.pending[target]:
            await self.add_candidate(pc, init)
            self.added[target].set()
        self.pending[target] = []

    async def wait_candidate(self, target):
        # aioice checks only the candidates it knows when both descriptions are set: wait (bounded) for one.
        try:
            await asyncio.wait_for(self.added[target].wait(), 10)
        except asyncio.TimeoutError:
            print(f"server: no candidate from the client for target {target} within 10 s")

    async def join(self):
        response = pb_rtc.SignalResponse()
        join = response.join
        join.room.sid = "RM_interop"
        join.room.name = "interop"
        join.participant.sid = PARTICIPANT_SID
        join.participant.identity = "pelorix-demo"
        join.participant.state = pb_models.ParticipantInfo.JOINED
        join.participant.permission.can_subscribe = True
        join.participant.permission.can_publish = True
        join.participant.permission.can_publish_data = True
        other = join.other_participants.add()
        other.sid = REMOTE_SID
        other.identity = "aiortc"
        other.name = "aiortc"
        other.state = pb_models.ParticipantInfo.ACTIVE
        other.is_publisher = True
        video = other.tracks.add()
        video.sid, video.type, video.name = VIDEO_SID, pb_models.VIDEO, "camera"
        video.source = pb_models.CAMERA
        video.width, video.height = SERVER_VIDEO
        video.mime_type = "video/VP8"
        audio = other.tracks.add()
        audio.sid, audio.type, audio.name = AUDIO_SID, pb_models.AUDIO, "microphone"
        audio.source = pb_models.MICROPHONE
        audio.mime_type = "audio/opus"
        join.server_version = "aiortc-interop"
        join.subscriber_primary = True
        join.ping_interval = 5
        join.ping_timeout = 20
        join.server_info.version = "aiortc-interop"
        join.server_info.protocol = 8
        await self.send(response)

    async def offer_subscriber(self):
        self.reliable = self.subscriber.createDataChannel("_reliable")
        self.subscriber.createDataChannel("_lossy", ordered=True, maxRetransmits=0)
        for track, sid in ((ColourTrack(), VIDEO_SID), (ToneTrack(), AUDIO_SID)):
            sender = self.subscriber.addTrack(track)
            # The client finds the publisher and the track by the stream id "participant|track".
            sender._stream_id = f"{REMOTE_SID}|{sid}"
            sender._track_id = sid

        @self.reliable.on("open")
        def on_open():
            packet = pb_models.DataPacket()
            packet.kind = pb_models.DataPacket.RELIABLE
            packet.user.participant_sid = REMOTE_SID
            packet.user.payload = SERVER_PACKET
            self.reliable.send(packet.SerializeToString())

        await self.subscriber.setLocalDescription(await self.subscriber.createOffer())
        sdp, candidates = strip_candidates(self.subscriber.localDescription.sdp)
        response = pb_rtc.SignalResponse()
        response.offer.type = "offer"
        response.offer.sdp = sdp
        await self.send(response)
        await self.trickle_out(pb_rtc.SUBSCRIBER, candidates)
        self.ready[pb_rtc.SUBSCRIBER] = True
        await self.flush(pb_rtc.SUBSCRIBER)

    async def on_answer(self, description):
        await self.wait_candidate(pb_rtc.SUBSCRIBER)
        await self.subscriber.setRemoteDescription(RTCSessionDescription(description.sdp, "answer"))

    async def on_offer(self, description):
        await self.publisher.setRemoteDescription(RTCSessionDescription(description.sdp, "offer"))
        self.ready[pb_rtc.PUBLISHER] = True
        await self.flush(pb_rtc.PUBLISHER)
        await self.wait_candidate(pb_rtc.PUBLISHER)
        await self.publisher.setLocalDescription(await self.publisher.createAnswer())
        sdp, candidates = strip_candidates(self.publisher.localDescription.sdp)
        response = pb_rtc.SignalResponse()
        response.answer.type = "answer"
        response.answer.sdp = sdp
        await self.send(response)
        await self.trickle_out(pb_rtc.PUBLISHER, candidates)

    async def on_trickle(self, trickle):
        try:
            init = json.loads(trickle.candidateInit)
        except ValueError:
            print("server: a trickle that is not JSON")
            return
        self.pending[trickle.target].append(init)
        if self.ready[trickle.target]:
            await self.flush(trickle.target)

    async def on_add_track(self, request):
        self.checks.announced[request.cid] = request
        kind = "video" if request.type == pb_models.VIDEO else "audio"
        layers = ", ".join(f"{l.width}x{l.height}" for l in request.layers)
        print(f"server: add track {kind} '{request.name}' {request.width}x{request.height} layers [{layers}]"
              f" disable_dtx={request.disable_dtx}")
        response = pb_rtc.SignalResponse()
        published = response.track_published
        published.cid = request.cid
        published.track.sid = f"TR_client_{len(self.checks.announced)}"
        published.track.type = request.type
        published.track.name = request.name
        published.track.source = request.source
        published.track.width = request.width
        published.track.height = request.height
        published.track.disable_dtx = request.disable_dtx
        published.track.layers.extend(request.layers)
        await self.send(response)

    async def report_received(self):
        """What reached this server of the client's media, for a failed check to tell a stream that
        never came from one that came and did not decode."""
        try:
            report = await self.publisher.getStats()
        except Exception as error:
            print(f"server: no statistics of the client's media ({error})")
            return
        for stats in report.values():
            if stats.type == "inbound-rtp":
                print(f"server: the client's {stats.kind}: {stats.packetsReceived} RTP packets received, "
                      f"{stats.packetsLost} lost")

    async def run(self):
        await self.join()
        offering = asyncio.ensure_future(self.offer_subscriber())
        try:
            async for message in self.socket:
                request = pb_rtc.SignalRequest()
                try:
                    request.ParseFromString(message if isinstance(message, bytes) else message.encode())
                except Exception:
                    print("server: an undecodable signal request")
                    continue
                kind = request.WhichOneof("message")
                if kind == "answer":
                    await offering
                    self.tasks.append(asyncio.ensure_future(self.on_answer(request.answer)))
                elif kind == "offer":
                    self.tasks.append(asyncio.ensure_future(self.on_offer(request.offer)))
                elif kind == "trickle":
                    await self.on_trickle(request.trickle)
                elif kind == "add_track":
                    await self.on_add_track(request.add_track)
                elif kind == "ping":
                    response = pb_rtc.SignalResponse()
                    response.pong = request.ping
                    await self.send(response)
                elif kind == "leave":
                    print("server: the client leaves")
                    break
        except websockets.ConnectionClosed:
            pass
        finally:
            offering.cancel()
            for task in self.tasks:
                task.cancel()
            await self.report_received()
            await self.subscriber.close()
            await self.publisher.close()


async def read_demo(process, checks):
    while True:
        line = await process.stdout.readline()
        if not line:
            return
        text = line.decode(errors="replace").rstrip()
        print(f"demo| {text}")
        checks.demo_lines.append(text)
        checks.note()


async def main(arguments):
    checks = Checks()
    sessions = []

    async def handler(socket, path=None):
        path = path if path is not None else getattr(socket, "path", "")
        if not path.split("?")[0].endswith("/rtc") or sessions:
            await socket.close(1008, "one client on /rtc")
            return
        session = Session(socket, checks)
        sessions.append(session)
        await session.run()

    server = await websockets.serve(handler, "127.0.0.1", 0, max_size=None)
    port = server.sockets[0].getsockname()[1]
    url = f"ws://127.0.0.1:{port}"
    print(f"server: listening on {url}")
    process = await asyncio.create_subprocess_exec(
        arguments.demo, "--url", url, "--token", "interop-token", "--stay", str(arguments.timeout),
        "--send", CLIENT_PACKET,
        stdout=asyncio.subprocess.PIPE, stderr=asyncio.subprocess.STDOUT)
    reader = asyncio.ensure_future(read_demo(process, checks))

    deadline = asyncio.get_running_loop().time() + arguments.timeout
    while not checks.passed() and process.returncode is None:
        left = deadline - asyncio.get_running_loop().time()
        if left <= 0:
            break
        checks.changed.clear()
        try:
            await asyncio.wait_for(checks.changed.wait(), min(left, 1.0))
        except asyncio.TimeoutError:
            pass

    results = checks.results()
    # Done (or out of time): the client leaves as on SIGTERM, with a clean disconnect.
    exit_code = None
    if process.returncode is None:
        process.send_signal(signal.SIGTERM)
    try:
        exit_code = await asyncio.wait_for(process.wait(), 30)
    except asyncio.TimeoutError:
        process.kill()
        await process.wait()
    await asyncio.wait_for(reader, 10)
    server.close()
    await server.wait_closed()

    results["the client leaves cleanly on SIGTERM (exit status 0)"] = exit_code == 0
    print("server: decoded camera sizes " + ", ".join(f"{w}x{h}: {n}" for (w, h), n in checks.video_sizes.items()))
    print(f"server: announced camera sizes {sorted(checks.camera_sizes())}")
    print(f"server: microphone {checks.audio_codec} {checks.audio_frames} frames, {checks.audio_loud_frames} with sound")
    for name, ok in results.items():
        print(f"{'PASS' if ok else 'FAIL'}: {name}")
    return 0 if all(results.values()) else 1


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--demo", required=True)
    parser.add_argument("--protos", required=True, help="the directory of the generated *_pb2.py modules")
    parser.add_argument("--timeout", type=float, default=60)
    arguments = parser.parse_args()
    sys.path.insert(0, arguments.protos)
    from Pelorix.Protos import pelorix_models_pb2 as pb_models  # noqa: E402
    from Pelorix.Protos import pelorix_rtc_pb2 as pb_rtc  # noqa: E402

    sys.exit(asyncio.run(main(arguments)))
