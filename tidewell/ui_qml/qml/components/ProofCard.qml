pragma ComponentBehavior: Bound
import QtQuick
import tw

// What the relay delivered over the user's sessions, as the account counts it.
Card {
    id: proof
    objectName: "proofCard"
    readonly property var stats: Backend.stats
    height: proofCol.implicitHeight + 40

    Column {
        id: proofCol
        width: parent.width
        spacing: 10
        Text {
            text: "Sua prova"
            color: Theme.text
            font.family: Theme.font
            font.pixelSize: 16
            font.bold: true
        }
        Text {
            width: parent.width
            wrapMode: Text.WordWrap
            text: "Medido nas suas sessões — o que o relay realmente entregou."
            color: Theme.muted
            font.family: Theme.font
            font.pixelSize: 12
        }
        Row {
            width: parent.width
            spacing: 12
            Repeater {
                model: [
                    { label: "SESSÕES", value: "" + (proof.stats.sessions ?? 0) },
                    { label: "TEMPO", value: Math.round((proof.stats.minutes ?? 0) / 60 * 10) / 10 + " h" },
                    { label: "MS MÉDIOS ECONOMIZADOS", value: "" + (proof.stats.avg_saved_ms ?? 0) },
                    { label: "TRÁFEGO", value: (proof.stats.traffic_mb ?? 0) + " MB" }
                ]
                delegate: Column {
                    id: figure
                    required property var modelData
                    width: (proofCol.width - 36) / 4
                    spacing: 2
                    Text {
                        width: parent.width
                        wrapMode: Text.WordWrap
                        text: figure.modelData.label
                        color: Theme.faint
                        font.family: Theme.font
                        font.pixelSize: 11
                        font.bold: true
                    }
                    Text {
                        text: figure.modelData.value
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 20
                        font.bold: true
                    }
                }
            }
        }
        MiniButton {
            objectName: "shareSummary"
            text: "Compartilhar resumo"
            onClicked: Backend.copyShareText()
        }
    }
}
