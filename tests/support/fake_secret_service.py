#!/usr/bin/python3
"""A stand-in Secret Service on a private session bus, for keyrings that keep the caller waiting.

With --delay-ms N every call is held from the first one on and answered N ms after the first
arrived (a user who unlocks the keyring in a prompt); with --stall never (a prompt nobody
answers). Once answering it serves what libsecret's password calls use: a "plain" session, the
default collection, items created, searched, read and deleted. With --locked the collection is
locked and every unlock prompt ends dismissed (the user pressed Cancel): searches still find the
items, but their secrets are not given out, and nothing is stored or deleted, until the test
calls org.ostrelle.FakeSecrets.UnlockByUser on /org/freedesktop/secrets (never held); LockByUser
locks it again, and after AcceptPromptsByUser an unlock prompt unlocks it;
UnlockAfterNextSearchByUser unlocks it just after the next search is answered. With --hide-locked a locked collection hides its items, as some password managers
do while their database is locked: a search answers two empty lists. PromptsShown tells how many
prompts a client has asked to show. With --no-default there is no collection at all until a
client creates one (CreateCollection, through a prompt the user may accept); the collection
then made is the default one. --seed FILE holds items to start with, in the dump's form, as
the client's schema writes them. It prints "ready" once it owns the name, and after every change
writes its items to the --dump file (atomically), a line each: service, account and the secret in
hex, separated by tabs.

Usage: fake_secret_service.py --address BUS [--delay-ms N | --stall] [--locked] [--hide-locked]
                              [--no-default] [--seed FILE] [--dump FILE]
"""

import argparse
import os
import sys

import dbus
import dbus.mainloop.glib
import dbus.service
from gi.repository import GLib

SERVICE = "org.freedesktop.Secret.Service"
COLLECTION = "org.freedesktop.Secret.Collection"
ITEM = "org.freedesktop.Secret.Item"
SESSION = "org.freedesktop.Secret.Session"
PROMPT = "org.freedesktop.Secret.Prompt"
PROPS = "org.freedesktop.DBus.Properties"
CONTROL = "org.ostrelle.FakeSecrets"
ROOT = "/org/freedesktop/secrets"
LOGIN = ROOT + "/collection/login"
NO_PROMPT = dbus.ObjectPath("/")


class NotSupported(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.DBus.Error.NotSupported"


class NoSuchObject(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.NoSuchObject"


class IsLocked(dbus.DBusException):
    _dbus_error_name = "org.freedesktop.Secret.Error.IsLocked"


class Gate:
    """Holds calls until the delay after the first one has passed; None: for ever."""

    def __init__(self, delay_ms, stall):
        self.delay_ms = delay_ms
        self.open = delay_ms is None and not stall
        self.armed = False
        self.held = []

    def run(self, work, ok, err):
        if self.open:
            self.answer(work, ok, err)
            return
        self.held.append((work, ok, err))
        if not self.armed and self.delay_ms is not None:
            self.armed = True
            GLib.timeout_add(self.delay_ms, self.release)

    def release(self):
        self.open = True
        held, self.held = self.held, []
        for call in held:
            self.answer(*call)
        return False

    @staticmethod
    def answer(work, ok, err):
        try:
            result = work()
        except dbus.DBusException as e:
            err(e)
            return
        if result is None:
            ok()
        elif isinstance(result, tuple) and not isinstance(result, dbus.Struct):
            ok(*result)
        else:
            ok(result)


class Store:
    def __init__(self, bus, gate, dump, locked, hide_locked, no_default=False):
        self.bus = bus
        self.has_collection = not no_default
        self.gate = gate
        self.dump = dump
        self.locked = locked
        self.hide_locked = hide_locked
        self.items = {}  # path -> Item
        self.next_id = 1
        self.prompts = 0  # made
        self.shown = 0  # asked to show
        self.accept = False  # the user answers an unlock prompt with the password
        self.unlock_after_search = False  # the user unlocks right after the next search

    def add(self, attributes, label, secret, content_type):
        path = LOGIN + "/%d" % self.next_id
        self.next_id += 1
        item = Item(self, path)
        self.items[path] = item
        item.attributes, item.label = attributes, label
        item.secret, item.content_type = secret, content_type
        return item

    def seed(self, path):
        with open(path) as f:
            for line in f:
                service, account, secret = line.rstrip("\n").split("\t")
                # As the client's own schema wrote it, so that its store replaces it.
                self.add({"service": service, "account": account,
                          "xdg:schema": "org.ostrelle.Password"}, service,
                         bytes.fromhex(secret), "text/plain")

    def check_unlocked(self):
        if self.locked:
            raise IsLocked("the collection is locked")

    def dismissed_prompt(self):
        """A prompt whose dialog the user cancels."""
        self.prompts += 1
        return Prompt(self, ROOT + "/prompt/p%d" % self.prompts).path

    def search(self, attributes):
        return [path for path, item in sorted(self.items.items())
                if all(item.attributes.get(k) == v for k, v in attributes.items())]

    def hidden(self):
        return self.locked and self.hide_locked

    def visible(self, paths):
        return [] if self.hidden() else paths

    def write_dump(self):
        if not self.dump:
            return
        tmp = self.dump + ".tmp"
        with open(tmp, "w") as f:
            for _, i in sorted(self.items.items()):
                f.write("%s\t%s\t%s\n" % (i.attributes.get("service", ""),
                                           i.attributes.get("account", ""), bytes(i.secret).hex()))
        os.replace(tmp, self.dump)


def secret_struct(session, value, content_type):
    return dbus.Struct((dbus.ObjectPath(session), dbus.ByteArray(b""), dbus.ByteArray(value),
                        dbus.String(content_type)), signature="oayays")


class Gated(dbus.service.Object):
    def __init__(self, store, path):
        super().__init__(store.bus, path)
        self.store = store

    def props(self):
        return {}

    @dbus.service.method(PROPS, in_signature="ss", out_signature="v",
                         async_callbacks=("ok", "err"))
    def Get(self, interface, name, ok, err):
        self.store.gate.run(lambda: self.props()[name], ok, err)

    @dbus.service.method(PROPS, in_signature="s", out_signature="a{sv}",
                         async_callbacks=("ok", "err"))
    def GetAll(self, interface, ok, err):
        self.store.gate.run(lambda: dbus.Dictionary(self.props(), signature="sv"), ok, err)


class Service(Gated):
    def __init__(self, store):
        super().__init__(store, ROOT)
        self.sessions = 0

    def props(self):
        return {"Collections": dbus.Array([dbus.ObjectPath(LOGIN)] if self.store.has_collection
                                          else [], signature="o")}

    @dbus.service.method(SERVICE, in_signature="a{sv}s", out_signature="oo",
                         async_callbacks=("ok", "err"))
    def CreateCollection(self, properties, alias, ok, err):
        def work():
            if self.store.has_collection:
                return dbus.ObjectPath(LOGIN), NO_PROMPT
            self.store.prompts += 1
            prompt = Prompt(self.store, ROOT + "/prompt/p%d" % self.store.prompts, creates=True)
            return dbus.ObjectPath("/"), prompt.path
        self.store.gate.run(work, ok, err)

    @dbus.service.method(SERVICE, in_signature="sv", out_signature="vo",
                         async_callbacks=("ok", "err"))
    def OpenSession(self, algorithm, value, ok, err):
        def work():
            if algorithm != "plain":
                raise NotSupported("only plain")
            self.sessions += 1
            path = ROOT + "/session/s%d" % self.sessions
            Session(self.store, path)
            return dbus.String("", variant_level=1), dbus.ObjectPath(path)
        self.store.gate.run(work, ok, err)

    @dbus.service.method(SERVICE, in_signature="a{ss}", out_signature="aoao",
                         async_callbacks=("ok", "err"))
    def SearchItems(self, attributes, ok, err):
        def work():
            found = dbus.Array([dbus.ObjectPath(p) for p in
                                self.store.visible(self.store.search(attributes))], signature="o")
            empty = dbus.Array([], signature="o")
            answer = (empty, found) if self.store.locked else (found, empty)
            if self.store.unlock_after_search:
                self.store.unlock_after_search = False
                self.store.locked = False
            return answer
        self.store.gate.run(work, ok, err)

    @dbus.service.method(SERVICE, in_signature="ao", out_signature="aoo",
                         async_callbacks=("ok", "err"))
    def Unlock(self, objects, ok, err):
        def work():
            if self.store.locked:
                return dbus.Array([], signature="o"), self.store.dismissed_prompt()
            return dbus.Array(objects, signature="o"), NO_PROMPT
        self.store.gate.run(work, ok, err)

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def UnlockByUser(self):
        """The user unlocks the keyring elsewhere (not held by the gate)."""
        self.store.locked = False

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def UnlockAfterNextSearchByUser(self):
        """The user unlocks the keyring just after the next search has been answered."""
        self.store.unlock_after_search = True

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def AcceptPromptsByUser(self):
        """From now on the user answers an unlock prompt with the password: it unlocks."""
        self.store.accept = True

    @dbus.service.method(CONTROL, in_signature="", out_signature="")
    def LockByUser(self):
        """The keyring locks again (the user locked it, or its idle time ran out)."""
        self.store.locked = True

    @dbus.service.method(CONTROL, in_signature="", out_signature="u")
    def PromptsShown(self):
        return dbus.UInt32(self.store.shown)

    @dbus.service.method(SERVICE, in_signature="aoo", out_signature="a{o(oayays)}",
                         async_callbacks=("ok", "err"))
    def GetSecrets(self, items, session, ok, err):
        def work():
            out = {}
            for path in items:
                item = self.store.items.get(str(path))
                if item is not None and not self.store.locked:
                    out[dbus.ObjectPath(path)] = secret_struct(session, item.secret,
                                                               item.content_type)
            return dbus.Dictionary(out, signature="o(oayays)")
        self.store.gate.run(work, ok, err)

    @dbus.service.method(SERVICE, in_signature="s", out_signature="o",
                         async_callbacks=("ok", "err"))
    def ReadAlias(self, name, ok, err):
        self.store.gate.run(
            lambda: dbus.ObjectPath(LOGIN if name == "default" and self.store.has_collection
                                    else "/"), ok, err)


class Prompt(dbus.service.Object):
    def __init__(self, store, path, creates=False):
        super().__init__(store.bus, path)
        self.store = store
        self.path = dbus.ObjectPath(path)
        self.creates = creates  # a collection is made, not unlocked

    @dbus.service.method(PROMPT, in_signature="s", out_signature="")
    def Prompt(self, window_id):
        self.store.shown += 1
        GLib.idle_add(self.accepted if self.store.accept else self.dismiss)

    def accepted(self):
        if self.creates:
            self.store.has_collection = True
            self.store.locked = False
            self.Completed(False, dbus.ObjectPath(LOGIN, variant_level=1))
            self.remove_from_connection()
            return False
        self.store.locked = False
        self.Completed(False, dbus.Array([dbus.ObjectPath(LOGIN)], signature="o",
                                         variant_level=1))
        self.remove_from_connection()
        return False

    @dbus.service.method(PROMPT, in_signature="", out_signature="")
    def Dismiss(self):
        GLib.idle_add(self.dismiss)

    def dismiss(self):
        if self.creates:
            self.Completed(True, dbus.ObjectPath("/", variant_level=1))
            self.remove_from_connection()
            return False
        self.Completed(True, dbus.Array([], signature="o", variant_level=1))
        self.remove_from_connection()
        return False

    @dbus.service.signal(PROMPT, signature="bv")
    def Completed(self, dismissed, result):
        pass


class Session(dbus.service.Object):
    def __init__(self, store, path):
        super().__init__(store.bus, path)

    @dbus.service.method(SESSION, in_signature="", out_signature="")
    def Close(self):
        self.remove_from_connection()


class Collection(Gated):
    def exists(self):
        if not self.store.has_collection:
            raise NoSuchObject(self._object_path)

    def props(self):
        self.exists()
        return {"Items": dbus.Array([dbus.ObjectPath(p) for p in
                                     self.store.visible(sorted(self.store.items))], signature="o"),
                "Label": dbus.String("Login"), "Locked": dbus.Boolean(self.store.locked),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    @dbus.service.method(COLLECTION, in_signature="a{sv}(oayays)b", out_signature="oo",
                         async_callbacks=("ok", "err"))
    def CreateItem(self, properties, secret, replace, ok, err):
        def work():
            self.exists()
            self.store.check_unlocked()
            attributes = {str(k): str(v) for k, v in
                          properties.get(ITEM + ".Attributes", {}).items()}
            label = str(properties.get(ITEM + ".Label", ""))
            existing = self.store.search(attributes) if replace else []
            if existing:
                item = self.store.items[existing[0]]
                item.attributes, item.label = attributes, label
                item.secret, item.content_type = bytes(secret[2]), str(secret[3])
            else:
                item = self.store.add(attributes, label, bytes(secret[2]), str(secret[3]))
            self.store.write_dump()
            return dbus.ObjectPath(item.path), NO_PROMPT
        self.store.gate.run(work, ok, err)

    @dbus.service.method(COLLECTION, in_signature="a{ss}", out_signature="ao",
                         async_callbacks=("ok", "err"))
    def SearchItems(self, attributes, ok, err):
        self.store.gate.run(
            lambda: dbus.Array([dbus.ObjectPath(p) for p in
                                self.store.visible(self.store.search(attributes))],
                               signature="o"), ok, err)


class Item(Gated):
    def __init__(self, store, path):
        super().__init__(store, path)
        self.path = path
        self.attributes, self.label, self.secret, self.content_type = {}, "", b"", "text/plain"

    def props(self):
        return {"Attributes": dbus.Dictionary(self.attributes, signature="ss"),
                "Label": dbus.String(self.label), "Locked": dbus.Boolean(self.store.locked),
                "Created": dbus.UInt64(0), "Modified": dbus.UInt64(0)}

    @dbus.service.method(ITEM, in_signature="", out_signature="o",
                         async_callbacks=("ok", "err"))
    def Delete(self, ok, err):
        def work():
            self.store.check_unlocked()
            if self.store.items.pop(self.path, None) is None:
                raise NoSuchObject(self.path)
            self.remove_from_connection()
            self.store.write_dump()
            return NO_PROMPT
        self.store.gate.run(work, ok, err)

    @dbus.service.method(ITEM, in_signature="o", out_signature="(oayays)",
                         async_callbacks=("ok", "err"))
    def GetSecret(self, session, ok, err):
        def work():
            self.store.check_unlocked()
            return secret_struct(session, self.secret, self.content_type)
        self.store.gate.run(work, ok, err)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--delay-ms", type=int, default=None)
    parser.add_argument("--stall", action="store_true")
    parser.add_argument("--locked", action="store_true")
    parser.add_argument("--hide-locked", action="store_true")
    parser.add_argument("--no-default", action="store_true")
    parser.add_argument("--seed", default="")
    parser.add_argument("--dump", default="")
    args = parser.parse_args()
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.bus.BusConnection(args.address)
    store = Store(bus, Gate(args.delay_ms, args.stall), args.dump, args.locked, args.hide_locked,
                  args.no_default)
    if args.seed:
        store.seed(args.seed)
    Service(store)
    Collection(store, LOGIN)
    Collection(store, ROOT + "/aliases/default")
    store.write_dump()
    name = dbus.service.BusName("org.freedesktop.secrets", bus, do_not_queue=True)
    print("ready", flush=True)
    loop = GLib.MainLoop()
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, 15, loop.quit)
    loop.run()
    del name


if __name__ == "__main__":
    sys.exit(main())
