pragma ComponentBehavior: Bound
import QtQuick
import tw

// The replay buffer's switch and settings: which game, how many seconds,
// sound, quality and the save key. Says why when this PC cannot record.
Card {
    id: card
    objectName: "replayCard"
    highlight: Backend.replaySaveable
    height: col.implicitHeight + 40
    // The game to record: what was typed, else the first game of the list.
    readonly property string firstExe: Backend.topGames.length > 0 ? (Backend.topGames[0].exe ?? "") : ""

    Column {
        id: col
        width: parent.width
        spacing: 10
        Item {
            width: col.width
            height: Math.max(titleCol.implicitHeight, toggleButton.height)
            Column {
                id: titleCol
                anchors.left: parent.left
                anchors.right: buttons.left
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                Text {
                    text: "REPLAY BUFFER"
                    color: Backend.replayRecording ? Theme.accent : Theme.text
                    font.family: Theme.font
                    font.pixelSize: 15
                    font.bold: true
                    font.letterSpacing: 1.5
                }
                Text {
                    objectName: "replayStatus"
                    width: parent.width
                    wrapMode: Text.WordWrap
                    text: Backend.replayUnavailable !== ""
                          ? "Indisponível neste PC: " + Backend.replayUnavailable
                          : Backend.replayRecording
                            ? "Gravando " + Backend.replayGame + " — " + Backend.replayKey + " salva os últimos " + Backend.replaySecs + " s num só arquivo MP4."
                            : Backend.replaySaveable
                            ? "A captura de " + Backend.replayGame + " parou (" + Backend.replayError + "). " + Backend.replayKey + " ainda salva os últimos " + Backend.replaySecs + " s gravados; DESLIGAR descarta o buffer."
                            : Backend.replayStarting ? "Iniciando a captura…"
                            : Backend.replayError !== "" ? "Parou: " + Backend.replayError
                            : "Guarda os últimos segundos do jogo; uma tecla salva o clipe."
                    color: Backend.replayUnavailable !== "" || (!Backend.replayRecording && Backend.replayError !== "") ? Theme.warn : Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
            }
            Row {
                id: buttons
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                spacing: 8
                GhostButton {
                    objectName: "replaySaveButton"
                    visible: Backend.replaySaveable
                    text: "Salvar clipe"
                    onClicked: Backend.replaySave()
                }
                GhostButton {
                    id: toggleButton
                    objectName: "replayToggle"
                    text: Backend.replaySaveable || Backend.replayStarting ? "DESLIGAR" : "LIGAR"
                    tint: Backend.replaySaveable ? Theme.bad : Theme.accent
                    enabled: Backend.replaySupported || Backend.replaySaveable || Backend.replayStarting
                    onClicked: Backend.replayToggle(gameField.text.trim() !== "" ? gameField.text.trim() : card.firstExe)
                }
            }
        }
        Flow {
            width: col.width
            spacing: 10
            visible: Backend.replaySupported
            Field {
                id: gameField
                objectName: "replayGameField"
                width: 220
                placeholderText: card.firstExe !== "" ? card.firstExe : Qt.platform.os === "windows" ? "jogo.exe" : "jogo"
                enabled: !Backend.replaySaveable
            }
            Segmented {
                objectName: "replaySecs"
                options: [{ label: "30 s", id: 30 }, { label: "1 min", id: 60 }, { label: "2 min", id: 120 }, { label: "5 min", id: 300 }]
                current: Backend.replaySecs
                enabled: !Backend.replaySaveable
                onPicked: value => Backend.setReplaySecs(value)
            }
            Segmented {
                objectName: "replayKbps"
                options: [{ label: "4 Mbps", id: 4000 }, { label: "8 Mbps", id: 8000 }, { label: "16 Mbps", id: 16000 }]
                current: Backend.replayKbps
                enabled: !Backend.replaySaveable
                onPicked: value => Backend.setReplayKbps(value)
            }
            Row {
                spacing: 8
                height: 34
                Toggle {
                    objectName: "replayAudio"
                    anchors.verticalCenter: parent.verticalCenter
                    checked: Backend.replayAudio
                    enabled: !Backend.replaySaveable
                    onToggled: on => Backend.setReplayAudio(on)
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Som do jogo"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
            }
            Row {
                spacing: 8
                height: 34
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: "Tecla"
                    color: Theme.muted
                    font.family: Theme.font
                    font.pixelSize: 12
                }
                Field {
                    objectName: "replayKeyField"
                    width: 64
                    text: Backend.replayKey
                    onEditingFinished: if (text.trim().toUpperCase() !== Backend.replayKey) Backend.setReplayKey(text)
                }
            }
        }
    }
}
