pragma ComponentBehavior: Bound
import QtQuick
import tw

// The user's game list: add by executable, remove, estimated gain.
PageBase {
    id: page
    objectName: "gamesPage"
    readonly property var games: Backend.games
    readonly property var gain: Backend.gainEstimate
    // The chip of every row, worked out once: the rows bind to these texts,
    // which change only when the estimate does.
    readonly property bool gainGood: Fmt.valid(gain.saved_ms) && gain.saved_ms >= 0.5
    readonly property string gainText: gainGood ? "≈ −" + Math.round(gain.saved_ms) + "ms estimados"
                                                : (gain.saved_ms !== undefined ? "direta já é boa" : "ganho: medindo…")
    property bool adding: false

    PageHeader {
        kicker: "03 · SEU CATÁLOGO"
        title: "Jogos"
        subtitle: "Escolha no catálogo ou adicione o executável."
    }

    Row {
        spacing: 10
        GradientButton {
            objectName: "addGameButton"
            text: "+ Adicionar"
            onClicked: page.adding = !page.adding
        }
    }

    Card {
        objectName: "addGameForm"
        visible: page.adding
        width: page.contentW
        height: visible ? 80 : 0
        Row {
            spacing: 10
            anchors.verticalCenter: parent.verticalCenter
            Field {
                id: nameField
                objectName: "gameNameField"
                width: 240
                placeholderText: "Nome do jogo"
            }
            Field {
                id: exeField
                objectName: "gameExeField"
                width: 340
                placeholderText: "Executável (ex.: main.exe — Mu/OT/private)"
            }
            GradientButton {
                objectName: "saveGameButton"
                text: "Salvar"
                onClicked: {
                    Backend.addGame(nameField.text.trim(), exeField.text.trim())
                    nameField.text = ""
                    exeField.text = ""
                    page.adding = false
                }
            }
        }
    }

    SectionTitle { text: "SUA LISTA" }
    Text {
        visible: Backend.gameCount === 0
        text: "Nenhum jogo na lista ainda"
        color: Theme.muted
        font.family: Theme.font
        font.pixelSize: 14
    }
    Column {
        width: page.contentW
        spacing: 10
        Repeater {
            model: page.games
            delegate: Card {
                id: gameCard
                required property var modelData
                objectName: "game_" + (gameCard.modelData.name ?? "")
                width: page.contentW
                height: 76
                padding: 12
                highlight: gameCard.modelData.active === true
                Rectangle {
                    id: tile
                    width: 52
                    height: 52
                    radius: Theme.rSm
                    gradient: Gradient {
                        GradientStop { position: 0; color: gameCard.modelData.c1 ?? Theme.accent }
                        GradientStop { position: 1; color: gameCard.modelData.c2 ?? Theme.accent2 }
                    }
                    Text {
                        anchors.centerIn: parent
                        text: gameCard.modelData.initial ?? ""
                        color: "white"
                        font.family: Theme.font
                        font.pixelSize: 22
                        font.bold: true
                    }
                }
                Column {
                    anchors.left: tile.right
                    anchors.leftMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text {
                        text: gameCard.modelData.name ?? ""
                        color: Theme.text
                        font.family: Theme.font
                        font.pixelSize: 15
                        font.bold: true
                    }
                    Text {
                        text: (gameCard.modelData.exe ?? "") + ((gameCard.modelData.nsess ?? 0) > 0 ? " · " + gameCard.modelData.nsess + (gameCard.modelData.nsess === 1 ? " sessão" : " sessões") : "")
                        color: Theme.muted
                        font.family: Theme.font
                        font.pixelSize: 12
                    }
                }
                Row {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 12
                    Badge {
                        objectName: "gainChip"
                        anchors.verticalCenter: parent.verticalCenter
                        text: page.gainText
                        tint: page.gainGood ? Theme.good : Theme.muted
                    }
                    MiniButton {
                        objectName: "removeGame"
                        text: "✕"
                        anchors.verticalCenter: parent.verticalCenter
                        onClicked: {
                            Backend.removeGame(gameCard.modelData.name)
                        }
                    }
                }
            }
        }
    }
}
