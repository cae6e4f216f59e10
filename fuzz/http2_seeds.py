#!/usr/bin/env python3
"""Writes the seeds of http2_session_fuzzer into fuzz/corpus/http2_session_fuzzer/: what a client
sends on one connection, made with python3-h2 (frames it does not make, with hyperframe)."""
import pathlib

import h2.config
import h2.connection
import hpack
from hyperframe.frame import ContinuationFrame, HeadersFrame, RstStreamFrame, SettingsFrame

CORPUS = pathlib.Path(__file__).resolve().parent / "corpus" / "http2_session_fuzzer"
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def request_headers(path, method="GET", extra=()):
    return [(":method", method), (":scheme", "https"), (":authority", "127.0.0.1"),
            (":path", path), *extra]


def client():
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    connection.initiate_connection()
    return connection


def heartbeat():
    c = client()
    c.send_headers(1, request_headers("/heartbeat"), end_stream=True)
    return c.data_to_send()


def card():
    c = client()
    c.send_headers(1, request_headers("/card_auth_req?card_uid=DEADBEEF", extra=[
        ("user-agent", "dcu/1.0"), ("referer", "https://127.0.0.1/")]), end_stream=True)
    return c.data_to_send()


def event_with_body():
    c = client()
    c.send_headers(1, request_headers("/event?time=17&event=3&card_uid=AB", method="POST"))
    c.send_data(1, b"abc", end_stream=True)
    return c.data_to_send()


def streams_reset_and_pinged():
    c = client()
    c.send_headers(1, request_headers("/heartbeat"))
    c.reset_stream(1)
    c.ping(b"12345678")
    c.send_headers(3, request_headers("/"), end_stream=True)
    c.increment_flow_control_window(1000)
    return c.data_to_send() + SettingsFrame(0, flags=["ACK"]).serialize()


def header_block_in_continuations():
    block = hpack.Encoder().encode(request_headers("/heartbeat", extra=[("user-agent", "x" * 40)]))
    third = len(block) // 3
    frames = [HeadersFrame(1, block[:third], flags=["END_STREAM"]),
              ContinuationFrame(1, block[third:2 * third]),
              ContinuationFrame(1, block[2 * third:], flags=["END_HEADERS"]),
              RstStreamFrame(1)]
    return PREFACE + SettingsFrame(0).serialize() + b"".join(f.serialize() for f in frames)


def without_preface():
    return heartbeat()[len(PREFACE):]


def main():
    CORPUS.mkdir(parents=True, exist_ok=True)
    for name, make in [("heartbeat", heartbeat), ("card", card),
                       ("event_with_body", event_with_body),
                       ("streams_reset_and_pinged", streams_reset_and_pinged),
                       ("header_block_in_continuations", header_block_in_continuations),
                       ("heartbeat_without_preface", without_preface)]:
        (CORPUS / f"{name}.h2").write_bytes(make())


if __name__ == "__main__":
    main()
