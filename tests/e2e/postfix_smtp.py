#!/usr/bin/env python3
"""Sends test mails to an SMTP server and prints what it answered.

usage: postfix_smtp.py PORT JOBS_FILE [--together]

Each line of JOBS_FILE is "SESSION SOURCE_ADDRESS SENDER RECIPIENT". The mails of one session go
over one SMTP connection from SOURCE_ADDRESS, in file order; sessions run in parallel. With
--together, every session connects and greets first and sends its mails only once all have
(or a minute has passed), so that the server holds every session at once. For each mail one
line is printed, in file order:

    SESSION INDEX RCPT_CODE DATA_CODE RCPT_TEXT

DATA_CODE is 0 when the recipient was refused (the data is then not sent). A session that fails
prints "SESSION INDEX ERR message" for each of its mails that got no answer.
"""
import smtplib
import sys
import threading


def run_session(port, source, mails, results, together):
    try:
        with smtplib.SMTP("127.0.0.1", port, source_address=(source, 0), timeout=60) as smtp:
            smtp.ehlo("client.test.example")
            if together:
                try:
                    together.wait()
                except threading.BrokenBarrierError:
                    pass  # a session that never got in: the others go on without it
            for index, sender, recipient in mails:
                code, text = smtp.mail(sender)
                if code != 250:
                    results[index] = f"{code} 0 MAIL {text.decode(errors='replace')}"
                    smtp.rset()
                    continue
                code, text = smtp.rcpt(recipient)
                rcpt_text = text.decode(errors="replace").replace("\n", " ")
                data_code = 0
                if code == 250:
                    message = (f"From: <{sender}>\r\nTo: <{recipient}>\r\nSubject: test {index}\r\n\r\n"
                               f"Mail number {index}.\r\n").encode()
                    data_code, _ = smtp.data(message)
                else:
                    smtp.rset()
                results[index] = f"{code} {data_code} {rcpt_text}"
    except Exception as exc:  # reported per mail, so the caller sees which ones went unanswered
        if together:
            together.abort()  # the others need not wait for this one
        for index, _, _ in mails:
            results.setdefault(index, f"ERR {type(exc).__name__}: {exc}".replace("\n", " "))


def main():
    port = int(sys.argv[1])
    sessions = {}
    order = []
    with open(sys.argv[2]) as jobs:
        for index, line in enumerate(l for l in jobs.read().splitlines() if l.strip()):
            session, source, sender, recipient = line.split()
            sessions.setdefault((session, source), []).append((index, sender, recipient))
            order.append((index, session))
    results = {}
    together = threading.Barrier(len(sessions), timeout=60) if "--together" in sys.argv[3:] else None
    threads = [threading.Thread(target=run_session, args=(port, source, mails, results, together))
               for (session, source), mails in sessions.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for index, session in order:
        print(f"{session} {index} {results.get(index, 'ERR no answer')}")


if __name__ == "__main__":
    main()
