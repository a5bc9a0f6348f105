pragma Singleton
import QtQuick

// Figure formatting shared by the window and the overlay (the session
// texts come worded from the facade).
QtObject {
    id: fmt

    function valid(v) {
        return typeof v === "number" && isFinite(v) && v >= 0
    }

    function num(v, fallback) {
        return typeof v === "number" && isFinite(v) ? v : fallback
    }

    function earnedBadges(badges) {
        return (badges || []).filter(b => b && (b.earned === undefined || b.earned === true))
    }

    // "49.6" -> "50", negative -> the dash.
    function ms(v) {
        return fmt.valid(v) ? "" + Math.round(v) : "—"
    }

    function oneDecimal(v) {
        return fmt.valid(v) ? v.toFixed(1) : "—"
    }
}
