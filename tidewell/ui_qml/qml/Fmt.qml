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

    // "49.6" -> "50", negative -> the dash.
    function ms(v) {
        return fmt.valid(v) ? "" + Math.round(v) : "—"
    }

    // With the decimal comma a Brazilian reads: "1,5".
    function decimal(v, digits) {
        return Number(v).toLocaleString(Qt.locale("pt_BR"), "f", digits)
    }

    function oneDecimal(v) {
        return fmt.valid(v) ? fmt.decimal(v, 1) : "—"
    }
}
