// Notes: three notebooks kept in the tool's own storage (storage.read / storage.write). Storage is read on
// first use (a notebook picked, or opened), never while the tool starts: an update's start check refuses a
// version that asks for a capability while it starts.
#include "demo_kit.h"

// Keeps one note in memory and exchanges it with storage under a key built from the chosen slot.
// An event sends a read, write or delete request and returns at once; the answer comes later as a
// capability result, which updates the note and the status that the next render shows. `pending`
// allows one request at a time, and `loaded` blocks editing, saving and deleting until a read has
// succeeded. The preview action is separate: it works on the text it is given and leaves the
// stored note alone.
#define NOTE_CAP (64u * 1024u)
static char note[NOTE_CAP];
static nt_u32 note_len;
static int slot = 1; // 1 to 3
static int dirty;    // edited since the last read or write
static int loaded;   // a read has answered: the note shown is the stored one
static char pending_id[37];
static enum { IDLE, LOADING, SAVING, DELETING } pending;
static const char* status = "Choisissez un carnet ou ouvrez la note.";
static const char* severity = "info";

// Writes the key with its quotes, so callers add none: slot 2 gives "notes/2". Reads and writes
// both go through here and thus agree on the name.
static void note_key(nt_buf* b) {
    nt_put(b, "\"notes/");
    nt_put_uint(b, (nt_u64)slot);
    nt_put(b, "\"");
}

// Uses the current slot, which must be set before the call. The old note stays in memory until the
// answer arrives, and render disables its field meanwhile.
static void request_read(void) {
    nt_buf p = nt_buf_new(48);
    nt_put(&p, "{\"key\":");
    note_key(&p);
    nt_put(&p, "}");
    if (dk_request("storage.read", p.p, p.len, pending_id) == 0) {
        pending = LOADING;
        status = "Chargement de la note…";
        severity = "info";
    } else {
        pending = IDLE;
        loaded = 0; // the text shown may be another notebook's
        status = "Le stockage de l’outil est indisponible.";
        severity = "error";
    }
}

// Sends the note, or a delete operation that needs no value. A refusal leaves `dirty` and the text
// as they were, so the user can try again.
static void request_write(int erase) {
    nt_buf p = nt_buf_new(64 + note_len * 2);
    nt_put(&p, "{\"key\":");
    note_key(&p);
    if (erase) {
        nt_put(&p, ",\"operation\":\"delete\"}");
    } else {
        nt_put(&p, ",\"value\":");
        nt_put_json_string(&p, note, note_len);
        nt_put(&p, "}");
    }
    if (dk_request("storage.write", p.p, p.len, pending_id) == 0) {
        pending = erase ? DELETING : SAVING;
        status = erase ? "Suppression…" : "Enregistrement…";
        severity = "info";
    } else {
        status = "Demande refusée par l’hôte.";
        severity = "error";
    }
}

static void on_result(nt_span payload) {
    nt_span data;
    if (pending == IDLE) return;
    dk_result result = dk_capability_result(payload, pending_id, &data);
    if (result == DK_RESULT_OTHER) return;
    // Remembered before the reset: success and failure alike free the tool for another request,
    // but the steps below depend on what was asked.
    int was = pending;
    pending = IDLE;
    if (result == DK_RESULT_FAILED) {
        nt_span code = data;
        // The text shown is not this notebook's: nothing to edit or save until a read succeeds.
        if (was == LOADING) loaded = 0;
        status = nt_span_eq(code, "PERMISSION") ? "Accès au stockage refusé."
                 : nt_span_eq(code, "QUOTA")    ? "Note trop volumineuse pour le stockage de l’outil."
                                                : "Le stockage n’a pas pu être utilisé.";
        severity = "error";
        return;
    }
    if (was == LOADING) {
        nt_span value = dk_string_content(dk_member(data, "value"));
        // No stored value is not an error: it gives an empty note that can be written and saved.
        note_len = value.p ? dk_unescape(value, note, NOTE_CAP) : 0;
        dirty = 0;
        loaded = 1;
        status = value.p ? "Note chargée." : "Note vide : écrivez puis enregistrez.";
        severity = "info";
    } else if (was == SAVING) {
        dirty = 0;
        status = "Note enregistrée sur cet ordinateur.";
        severity = "success";
    } else {
        // `loaded` stays set, so the emptied note can be filled and saved again right away.
        note_len = 0;
        dirty = 0;
        status = "Note supprimée.";
        severity = "success";
    }
}

static nt_u64 render(nt_span rid) {
    nt_buf t = nt_buf_new(1024 + note_len * 2);
    dk_open(&t, "column", "root", DK_LIT("{\"gap\":12}"));
    dk_heading(&t, "titre", "Notes", 1);
    dk_comma(&t);
    nt_buf s = nt_buf_new(256);
    nt_put(&s, "{\"label\":\"Carnet\",\"options\":[{\"label\":\"Note 1\",\"value\":\"1\"},"
               "{\"label\":\"Note 2\",\"value\":\"2\"},{\"label\":\"Note 3\",\"value\":\"3\"}],\"value\":\"");
    nt_put_uint(&s, (nt_u64)slot);
    nt_put(&s, "\"");
    // Prevents a change of notebook while a request is under way, since its answer belongs to the
    // slot it was sent for.
    if (pending != IDLE) nt_put(&s, ",\"disabled\":true");
    nt_put(&s, "}");
    dk_leaf(&t, "select", "carnet", s.p, s.len);
    dk_comma(&t);
    nt_buf p = nt_buf_new(96 + note_len * 2);
    nt_put(&p, "{\"label\":\"Note\",\"value\":");
    nt_put_json_string(&p, note, note_len);
    if (pending == LOADING || !loaded) nt_put(&p, ",\"disabled\":true");
    nt_put(&p, "}");
    dk_leaf(&t, "textarea", "note", p.p, p.len);
    dk_comma(&t);
    nt_buf info = nt_buf_new(64);
    nt_put_uint(&info, dk_count_chars(note, note_len));
    nt_put(&info, dirty ? " caractères · modifications non enregistrées" : " caractères");
    dk_text(&t, "taille", info.p, info.len);
    dk_comma(&t);
    dk_open(&t, "row", "actions", DK_LIT("{\"gap\":8}"));
    dk_button(&t, "enregistrer", "Enregistrer", pending != IDLE || !loaded);
    dk_comma(&t);
    // The same button serves for the first read and for later ones; only its label changes.
    dk_button(&t, "recharger", loaded ? "Recharger" : "Ouvrir la note", pending != IDLE);
    dk_comma(&t);
    dk_button(&t, "supprimer", "Supprimer la note", pending != IDLE || !loaded);
    dk_close(&t);
    dk_comma(&t);
    dk_alert(&t, "etat", severity, status, dk_len(status));
    dk_close(&t);
    return nt_reply_ok(rid, t.p, t.len);
}

static nt_u64 ui_event(nt_span rid, nt_span payload) {
    nt_span key = dk_string_content(dk_member(payload, "node_key"));
    nt_span value = dk_string_content(dk_member(payload, "value"));
    if (nt_span_eq(key, "note") && value.p && loaded) {
        note_len = dk_unescape(value, note, NOTE_CAP);
        dirty = 1;
    } else if (pending != IDLE) {
        // One storage request at a time; the buttons are disabled meanwhile.
    } else if (nt_span_eq(key, "carnet") && value.len == 1 && value.p[0] >= '1' && value.p[0] <= '3') {
        // The test above admits a single character from 1 to 3, so '2' - '0' gives slot 2. It is
        // set first because request_read builds its key from it.
        slot = value.p[0] - '0';
        request_read();
    } else if (nt_span_eq(key, "enregistrer") && loaded) {
        request_write(0);
    } else if (nt_span_eq(key, "recharger")) {
        // Needs no loaded note, unlike saving and deleting: this is how the first read, or a new
        // try after a failure, is started.
        request_read();
    } else if (nt_span_eq(key, "supprimer") && loaded) {
        request_write(1);
    }
    return dk_ok_empty(rid);
}

// The first line of a text as its title, with its size.
static nt_u64 invoke(nt_span rid, nt_span payload) {
    if (!nt_span_eq(dk_string_content(dk_member(payload, "action_id")), "preview"))
        return nt_reply_error(rid, "UNKNOWN_ACTION", "Action inconnue.");
    nt_span value = dk_string_content(dk_member(dk_member(payload, "input"), "text"));
    if (!value.p) return nt_reply_error(rid, "INVALID_INPUT", "Le champ text doit être un texte.");
    char* buf = nt_alloc(value.len + 1);
    if (!buf) return nt_reply_error(rid, "INVALID_INPUT", "Texte trop long.");
    nt_u32 n = dk_unescape(value, buf, value.len);
    // Skips line breaks and spaces before the title: in "\n  Title\nbody", start is 3 and end is
    // 8. A text made of nothing else gives an empty title.
    nt_u32 start = 0;
    while (start < n && (buf[start] == '\n' || buf[start] == '\r' || buf[start] == ' '))
        ++start;
    nt_u32 end = start;
    while (end < n && buf[end] != '\n' && buf[end] != '\r')
        ++end;
    nt_buf d = nt_buf_new(64 + (end - start) * 2);
    nt_put(&d, "{\"characters\":");
    // Counts the whole text, including what was skipped, not just the title.
    nt_put_uint(&d, dk_count_chars(buf, n));
    nt_put(&d, ",\"title\":");
    nt_put_json_string(&d, buf + start, end - start);
    nt_put(&d, "}");
    return nt_reply_ok(rid, d.p, d.len);
}

// Storage is not touched by a render, so drawing the tool for the first time sends no request.
NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    if (nt_span_eq(req.kind, "render")) return render(req.request_id);
    if (nt_span_eq(req.kind, "ui.event")) return ui_event(req.request_id, req.payload);
    if (nt_span_eq(req.kind, "capability.result")) {
        on_result(req.payload);
        return dk_ok_empty(req.request_id);
    }
    if (nt_span_eq(req.kind, "action.invoke")) return invoke(req.request_id, req.payload);
    return dk_ok_empty(req.request_id);
}
