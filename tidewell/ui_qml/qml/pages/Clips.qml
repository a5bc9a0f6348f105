import QtQuick
import tw

PageBase {
    objectName: "clipsPage"
    PageHeader {
        kicker: "08 · REPLAYS"
        title: "Clipes"
        subtitle: "Rewind instantâneo do jogo — gravou, salva, aparece aqui."
    }
}
